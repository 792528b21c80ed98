#include "install/target.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/fflags.h"

target_place::~target_place() {
  if (dir_fd >= 0 && owns_dir_fd) (void)close(dir_fd);
}

int open_target_place(const char* path, target_place& place, bool names_failure,
                      int shared_dir_fd) {
  place.path = path;
  const char* slash = std::strrchr(path, '/');
  place.name = slash != nullptr ? slash + 1 : path;
  place.prefix.assign(path, static_cast<std::size_t>(place.name - path));
  if (shared_dir_fd >= 0) {
    place.dir_fd = shared_dir_fd;
    place.owns_dir_fd = false;
    return 0;
  }
  std::string directory = ".";
  if (slash == path) {
    directory = "/";
  } else if (slash != nullptr) {
    directory.assign(path, slash);
  }
  place.dir_fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (place.dir_fd >= 0) return 0;
  if (names_failure) return -1;
  place.dir_fd = AT_FDCWD;
  place.name = path;
  place.prefix.clear();
  return 0;
}

std::string shown_name(const target_place& place, const char* name) {
  return place.prefix + name;
}

int open_examined(const target_place& place, const struct stat& examined, bool* same,
                  struct stat* opened) {
  *same = false;
  const int fd =
      openat(place.dir_fd, place.name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) == 0) {
    *same = status.st_dev == examined.st_dev && status.st_ino == examined.st_ino;
    if (opened != nullptr) *opened = status;
  }
  return fd;
}

void unprotected_target::take_off(const target_place& place, const struct stat& examined) {
  bool same = false;
  fd = open_examined(place, examined, &same);
  if (fd >= 0 && !same) release();
  if (fd < 0) return;
  flags = known_file_flags(fd);
  // A file without protection flags is closed here, which leaves fd at -1 and makes a later
  // put_back do nothing.
  if ((flags & PROTECT_FLAGS) == 0) {
    release();
    return;
  }
  (void)fchflags(fd, flags & ~PROTECT_FLAGS);
}

void unprotected_target::put_back() const {
  if (fd >= 0) (void)fchflags(fd, flags);
}

void unprotected_target::release() {
  if (fd >= 0) (void)close(fd);
  fd = -1;
}
