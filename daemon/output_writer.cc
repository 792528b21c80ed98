#include "daemon/output_writer.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/checked_clock.h"
#include "daemon/exit_status.h"
#include "daemon/output_loss.h"
#include "platform/err.h"
#include "platform/io_buffer.h"

namespace {

// Room for `length` more at the queue's end, its bytes moved to the front
// where that makes it; false when it would go past OUTPUT_QUEUE_SIZE.
bool make_room(output_queue* queue, size_t length) {
  if (queue->data == nullptr) {
    queue->data.reset(allocate_io_buffer(OUTPUT_QUEUE_SIZE));
    if (queue->data == nullptr) report::err(exit_status::failure, "aligned_alloc");
  }
  size_t held = queue->end - queue->begin;
  if (held + length > OUTPUT_QUEUE_SIZE) return false;
  if (queue->end + length > OUTPUT_QUEUE_SIZE) {
    memmove(queue->data.get(), queue->data.get() + queue->begin, held);
    queue->begin = 0;
    queue->end = held;
  }
  return true;
}

void consumed(output_queue* queue, size_t length) {
  queue->begin += length;
  if (queue->begin == queue->end) queue->begin = queue->end = 0;
}

// Messages sent with one call at most: a receiver that keeps up takes a
// batch for the price of one system call.
constexpr size_t MESSAGES_PER_CALL = 64;

// Messages from the queue's front, each whole, as many as the socket takes
// in one call; false with errno when it took none.
bool pay_messages(output_writer* writer) {
  output_queue& queue = writer->queue;
  iovec parts[MESSAGES_PER_CALL];
  mmsghdr messages[MESSAGES_PER_CALL] = {};
  size_t count = 0;
  for (size_t at = queue.begin; at < queue.end && count < MESSAGES_PER_CALL; ++count) {
    size_t length = 0;
    memcpy(&length, queue.data.get() + at, sizeof length);
    parts[count] = {queue.data.get() + at + sizeof length, length};
    messages[count].msg_hdr.msg_iov = &parts[count];
    messages[count].msg_hdr.msg_iovlen = 1;
    at += sizeof length + length;
  }
  for (;;) {
    int sent =
        sendmmsg(writer->fd, messages, static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == -1 && errno == EINTR) continue;
    if (sent == -1) return false;
    for (int message = 0; message < sent; ++message)
      consumed(&queue, sizeof(size_t) + parts[message].iov_len);
    return true;
  }
}

// As much of the queue's front bytes as the output takes; false with errno
// when it stopped.
bool pay_bytes(output_writer* writer) {
  output_queue& queue = writer->queue;
  while (writer_holds(*writer)) {
    ssize_t sent = write_nowait(writer->fd, writer->kind, queue.data.get() + queue.begin,
                                queue.end - queue.begin);
    if (sent == -1 && errno == EINTR) continue;
    if (sent == 0) errno = EIO;
    if (sent <= 0) return false;
    consumed(&queue, static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

void writer_open(output_writer* writer, int fd) {
  writer->fd = fd;
  writer->kind = nowait_kind_of(fd);
  writer->owns_fd = false;
  writer->datagrams = false;
}

void writer_take_socket(output_writer* writer, int fd, bool datagrams) {
  writer->fd = fd;
  writer->kind = nowait_kind::socket;
  writer->owns_fd = true;
  writer->datagrams = datagrams;
  writer->queue.begin = writer->queue.end = 0;
}

size_t writer_write(output_writer* writer, const char* data, size_t length) {
  if (!writer_pay(writer)) return 0;
  size_t done = 0;
  while (done < length) {
    ssize_t written = write_nowait(writer->fd, writer->kind, data + done, length - done);
    if (written == -1 && errno == EINTR) continue;
    if (written == 0) errno = EIO;
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  return done;
}

bool writer_keep(output_writer* writer, const iovec* parts, int count) {
  size_t length = 0;
  for (int part = 0; part < count; ++part) length += parts[part].iov_len;
  size_t head = writer->datagrams ? sizeof length : 0;
  if (!make_room(&writer->queue, head + length)) return false;
  char* at = writer->queue.data.get() + writer->queue.end;
  if (head > 0) memcpy(at, &length, head);
  at += head;
  for (int part = 0; part < count; ++part) {
    memcpy(at, parts[part].iov_base, parts[part].iov_len);
    at += parts[part].iov_len;
  }
  writer->queue.end += head + length;
  return true;
}

bool writer_keep_bytes(output_writer* writer, const char* data, size_t length) {
  iovec part{const_cast<char*>(data), length};
  return writer_keep(writer, &part, 1);
}

bool writer_pay(output_writer* writer) {
  size_t was = writer->queue.end - writer->queue.begin;
  bool paid = writer->datagrams ? true : pay_bytes(writer);
  while (paid && writer->datagrams && writer_holds(*writer)) paid = pay_messages(writer);
  // Stuck is counted from the last time it took something.
  if (!paid && writer->queue.end - writer->queue.begin < was) {
    int saved = errno;
    writer->stuck_ns = checked_monotonic_ns();
    errno = saved;
  }
  return paid;
}

void writer_took(output_writer* writer) {
  writer->dropping = !writer->waits;
  writer->stuck_ns = 0;
}

uint64_t writer_drop(output_writer* writer) {
  output_queue& queue = writer->queue;
  uint64_t lines = 0;
  if (writer->datagrams) {
    while (writer_holds(*writer)) {
      size_t length = 0;
      memcpy(&length, queue.data.get() + queue.begin, sizeof length);
      consumed(&queue, sizeof length + length);
      ++lines;
    }
  } else if (writer_holds(*writer)) {
    lines = count_lines(queue.data.get() + queue.begin, queue.end - queue.begin);
  }
  queue.begin = queue.end = 0;
  writer->stuck_ns = 0;
  return lines;
}

size_t rest_of_line_begun(const char* data, size_t done, size_t length) {
  if (done == 0 || data[done - 1] == '\n') return 0;
  const void* newline = memchr(data + done, '\n', length - done);
  if (newline == nullptr) return length - done;
  return static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 - done;
}

void writer_close(output_writer* writer) {
  if (writer->owns_fd) close(writer->fd);
  writer->fd = -1;
  writer->kind = nowait_kind::unknown;
  writer->owns_fd = false;
  writer->watched = false;
  writer->queue.begin = writer->queue.end = 0;
  writer->stuck_ns = 0;
}
