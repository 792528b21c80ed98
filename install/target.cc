#include "install/target.h"

#include <fcntl.h>
#include <unistd.h>

#include "install/settings.h"
#include "platform/fflags.h"

int open_examined(const char* name, const struct stat& examined, bool* same, struct stat* opened) {
  *same = false;
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) == 0) {
    *same = status.st_dev == examined.st_dev && status.st_ino == examined.st_ino;
    if (opened != nullptr) *opened = status;
  }
  return fd;
}

void unprotected_target::take_off(const char* name, const struct stat& examined) {
  bool same = false;
  fd = open_examined(name, examined, &same);
  if (fd >= 0 && !same) release();
  if (fd < 0) return;
  flags = known_file_flags(fd);
  if ((flags & PROTECT_FLAGS) == 0) {
    release();
    return;
  }
  (void)fchflags(fd, flags & ~PROTECT_FLAGS);
}

void unprotected_target::put_back() {
  if (fd >= 0) (void)fchflags(fd, flags);
}

void unprotected_target::release() {
  if (fd >= 0) (void)close(fd);
  fd = -1;
}
