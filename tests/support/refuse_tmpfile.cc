// Loaded into the installer with LD_PRELOAD: a file system without unnamed
// files.  Every open or openat asking for O_TMPFILE fails with EOPNOTSUPP,
// as such a file system answers; every other one goes through.
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

using open_function = int (*)(const char*, int, ...);
using openat_function = int (*)(int, const char*, int, ...);

int open_unless_unnamed(const char* symbol, const char* path, int flags, va_list args) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = (flags & O_CREAT) != 0 || unnamed ? va_arg(args, mode_t) : 0;
  if (unnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  auto real = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, symbol));
  return real(path, flags, mode);
}

int openat_unless_unnamed(const char* symbol, int dir_fd, const char* path, int flags,
                          va_list args) {
  const bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = (flags & O_CREAT) != 0 || unnamed ? va_arg(args, mode_t) : 0;
  if (unnamed) {
    errno = EOPNOTSUPP;
    return -1;
  }
  auto real = reinterpret_cast<openat_function>(dlsym(RTLD_NEXT, symbol));
  return real(dir_fd, path, flags, mode);
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_unless_unnamed("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_unless_unnamed("open64", path, flags, args);
  va_end(args);
  return fd;
}

// The installer makes its new files relative to the target's directory.
extern "C" int openat(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openat_unless_unnamed("openat", dir_fd, path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int openat64(int dir_fd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = openat_unless_unnamed("openat64", dir_fd, path, flags, args);
  va_end(args);
  return fd;
}
