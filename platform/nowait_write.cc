#include "platform/nowait_write.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

nowait_kind open_nowait(int fd, int* twin) {
  *twin = fd;
  struct stat status {};
  if (fstat(fd, &status) == -1) return nowait_kind::plain;
  if (S_ISSOCK(status.st_mode)) return nowait_kind::socket;
  if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return nowait_kind::plain;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own == -1) return nowait_kind::plain;  // no /proc, or a FIFO without reader
  *twin = own;
  return nowait_kind::own_description;
}

ssize_t write_nowait(int fd, nowait_kind kind, const char* data, size_t length) {
  if (kind == nowait_kind::socket) return send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return write(fd, data, length);
}
