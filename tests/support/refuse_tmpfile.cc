// Loaded into the installer with LD_PRELOAD: a file system without unnamed
// files.  Every open asking for O_TMPFILE fails with EOPNOTSUPP, as such a
// file system answers; every other open goes through.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

bool asks_for_unnamed_file(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || asks_for_unnamed_file(flags) ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  using open_function = int (*)(const char*, int, ...);
  static auto real = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "open"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (asks_for_unnamed_file(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  using open_function = int (*)(const char*, int, ...);
  static auto real = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "open64"));
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  if (asks_for_unnamed_file(flags)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real(path, flags, mode);
}
