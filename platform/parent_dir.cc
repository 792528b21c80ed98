#include "platform/parent_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>

#include <cstring>
#include <string>

int open_parent_directory(const char* path, const char** name) {
  if (path[0] == '\0') {
    errno = ENOENT;
    return -1;
  }
  const char* slash = std::strrchr(path, '/');
  const char* base = slash != nullptr ? slash + 1 : path;
  if (base[0] == '\0') {
    errno = EISDIR;
    return -1;
  }
  if (std::strlen(base) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // "/name": the root; "dir/name": dir, however many slashes end it.
  std::string directory =
      slash == nullptr ? "."
                       : std::string(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return -1;
  *name = base;
  return fd;
}
