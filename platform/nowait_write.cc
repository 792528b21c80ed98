#include "platform/nowait_write.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

nowait_kind nowait_kind_of(int fd) {
  struct stat status {};
  if (fstat(fd, &status) == -1) return nowait_kind::plain;
  if (S_ISSOCK(status.st_mode)) return nowait_kind::socket;
  if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) return nowait_kind::pipe;
  return nowait_kind::plain;
}

ssize_t write_nowait(int fd, nowait_kind kind, const char* data, size_t length) {
  if (kind == nowait_kind::socket) return send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (kind != nowait_kind::pipe) return write(fd, data, length);
  // Room for a page: a write of at most PIPE_BUF bytes is then taken whole.
  pollfd room{fd, POLLOUT, 0};
  int ready = poll(&room, 1, 0);
  if (ready == -1) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  // A reader gone shows as POLLERR: the write then tells EPIPE.
  return write(fd, data, std::min<size_t>(length, PIPE_BUF));
}
