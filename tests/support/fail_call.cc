// Loaded into the daemon with LD_PRELOAD: a system that refuses one call
// the start depends on.  $FAIL_CALL names it: "chdir" (to "/") fails with
// EACCES, "prctl" (the parent-death signal) with EINVAL; every other call
// goes through.
#include <dlfcn.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

bool failing(const char* call) {
  const char* chosen = std::getenv("FAIL_CALL");
  return chosen != nullptr && std::strcmp(chosen, call) == 0;
}

}  // namespace

extern "C" int chdir(const char* path) {
  if (failing("chdir") && std::strcmp(path, "/") == 0) {
    errno = EACCES;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(const char*)>(dlsym(RTLD_NEXT, "chdir"));
  return real(path);
}

extern "C" int prctl(int option, ...) {
  va_list args;
  va_start(args, option);
  unsigned long values[4];
  for (unsigned long& value : values) value = va_arg(args, unsigned long);
  va_end(args);
  if (failing("prctl") && option == PR_SET_PDEATHSIG) {
    errno = EINVAL;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(int, ...)>(dlsym(RTLD_NEXT, "prctl"));
  return real(option, values[0], values[1], values[2], values[3]);
}
