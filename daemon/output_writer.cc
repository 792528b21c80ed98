#include "daemon/output_writer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

void writer_open(output_writer* writer, int fd) {
  writer->kind = open_nowait(fd, &writer->fd);
  writer->owns_fd = writer->kind == nowait_kind::own_description;
}

void writer_take_socket(output_writer* writer, int fd) {
  writer->fd = fd;
  writer->kind = nowait_kind::socket;
  writer->owns_fd = true;
  writer->owed.length = 0;
}

size_t writer_write(output_writer* writer, const char* data, size_t length) {
  if (!writer_pay(writer)) return 0;
  size_t done = 0;
  while (done < length) {
    ssize_t written = write_nowait(writer->fd, writer->kind, data + done, length - done);
    if (written == -1 && errno == EINTR) continue;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  return done;
}

bool writer_owe(output_writer* writer, const char* data, size_t length) {
  owed_bytes& owed = writer->owed;
  if (owed.length + length > sizeof owed.data) return false;
  memcpy(owed.data + owed.length, data, length);
  owed.length += length;
  return true;
}

bool writer_pay(output_writer* writer) {
  owed_bytes& owed = writer->owed;
  if (owed.length == 0) return true;
  size_t paid = 0;
  while (paid < owed.length) {
    ssize_t sent = write_nowait(writer->fd, writer->kind, owed.data + paid, owed.length - paid);
    if (sent == -1 && errno == EINTR) continue;
    if (sent <= 0) break;
    paid += static_cast<size_t>(sent);
  }
  int saved = errno;
  memmove(owed.data, owed.data + paid, owed.length - paid);
  owed.length -= paid;
  errno = saved;
  return owed.length == 0;
}

void writer_close(output_writer* writer) {
  if (writer->owns_fd) close(writer->fd);
  writer->fd = -1;
  writer->kind = nowait_kind::unknown;
  writer->owns_fd = false;
  writer->owed.length = 0;
}
