#include "daemon/stdout_link.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/output_loss.h"

namespace {

constexpr const char* NAME = "standard output";

// A pipe, FIFO or terminal gets a description of its own, opened
// non-blocking: setting O_NONBLOCK on the inherited one would change it for
// every process that shares it (a service manager's log pipe is shared by
// all it runs).  A socket takes MSG_DONTWAIT instead; a file (which never
// keeps a writer waiting for a reader) is written as it is.
void prepare(stdout_link* out) {
  out->kind = stdout_kind::plain;
  out->fd = STDOUT_FILENO;
  struct stat status {};
  if (fstat(STDOUT_FILENO, &status) == -1) return;
  if (S_ISSOCK(status.st_mode)) {
    out->kind = stdout_kind::socket;
  } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1) return;  // no /proc, or a FIFO without reader: written as it is
    out->fd = fd;
    out->kind = stdout_kind::own_description;
  }
}

ssize_t put(const stdout_link& out, const char* data, size_t length) {
  if (out.kind == stdout_kind::socket)
    return send(out.fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return write(out.fd, data, length);
}

}  // namespace

void stdout_write(stdout_link* out, const char* data, size_t length) {
  if (out->kind == stdout_kind::unknown) prepare(out);
  bool socket = out->kind == stdout_kind::socket;
  size_t done = 0;
  if (out->owed.length == 0 || pay_owed(&out->owed, out->fd, socket)) {
    while (done < length) {
      ssize_t written = put(*out, data + done, length - done);
      if (written == -1 && errno == EINTR) continue;
      if (written <= 0) break;
      done += static_cast<size_t>(written);
    }
  }
  if (done == length) {
    loss_end(&out->loss, NAME);
    return;
  }
  int code = errno;
  if (done > 0 && data[done - 1] != '\n') {
    // The line it took in part is owed to it, never torn.
    const void* newline = memchr(data + done, '\n', length - done);
    size_t end = newline == nullptr
                     ? length
                     : static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
    if (owe(&out->owed, data + done, end - done)) done = end;
  }
  if (done < length)
    loss_begin(&out->loss, NAME, "write", code, count_lines(data + done, length - done));
}

void stdout_close(stdout_link* out) {
  // A line taken in part gets one more chance to end.
  if (out->owed.length > 0) pay_owed(&out->owed, out->fd, out->kind == stdout_kind::socket);
  loss_final(&out->loss, NAME);
  if (out->kind == stdout_kind::own_description) close(out->fd);
  out->fd = -1;
  out->kind = stdout_kind::unknown;
}
