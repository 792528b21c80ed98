// Loaded into the installer with LD_PRELOAD: a file system that cannot
// tell where a file's holes are (some FUSE file systems).  lseek with
// SEEK_DATA or SEEK_HOLE fails with EINVAL, as such a file system answers;
// every other lseek goes through.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

namespace {

using lseek_function = off_t (*)(int, off_t, int);

off_t lseek_without_holes(const char* symbol, int fd, off_t offset, int whence) {
  if (whence == SEEK_DATA || whence == SEEK_HOLE) {
    errno = EINVAL;
    return -1;
  }
  auto real = reinterpret_cast<lseek_function>(dlsym(RTLD_NEXT, symbol));
  return real(fd, offset, whence);
}

}  // namespace

extern "C" off_t lseek(int fd, off_t offset, int whence) {
  return lseek_without_holes("lseek", fd, offset, whence);
}

extern "C" off_t lseek64(int fd, off_t offset, int whence) {
  return lseek_without_holes("lseek64", fd, offset, whence);
}
