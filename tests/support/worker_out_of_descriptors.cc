// Loaded into the installer with LD_PRELOAD: a process short of
// descriptors while its workers fill files ahead.  The first
// $WORKER_EMFILE openat calls that make a file (O_TMPFILE or O_CREAT) in a
// thread other than the process's first fail with EMFILE, as they would
// with descriptors held by the files filled ahead; every other open goes
// through.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

using openat_function = int (*)(int, const char*, int, ...);

std::atomic<int> refused{0};

bool refuse(int flags) {
  const bool makes = (flags & O_TMPFILE) == O_TMPFILE || (flags & O_CREAT) != 0;
  if (!makes || gettid() == getpid()) return false;
  const char* limit = std::getenv("WORKER_EMFILE");
  if (limit == nullptr) return false;
  return refused.fetch_add(1) < std::atoi(limit);
}

int openat_unless_refused(const char* symbol, int dir_fd, const char* path, int flags,
                          va_list args) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = (flags & O_CREAT) != 0 || unnamed ? va_arg(args, mode_t) : 0;
  if (refuse(flags)) {
    errno = EMFILE;
    return -1;
  }
  auto real = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, symbol));
  return real(dir_fd, path, flags, mode);
}

}  // namespace

extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openat_unless_refused("openat", dir_fd, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat64(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openat_unless_refused("openat64", dir_fd, path, flags, args);
  va_end(args);
  return fd;
}
