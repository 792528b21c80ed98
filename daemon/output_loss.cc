#include "daemon/output_loss.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/child.h"
#include "platform/err.h"

void loss_begin(output_loss* loss, const char* name, const char* call, int code, uint64_t lines) {
  loss->lines += lines;
  if (loss->losing) return;
  loss->losing = true;
  loss->since_ns = monotonic_ns();
  report::warnx("%s: %s: %s; lines are lost until it works again", name, call, strerror(code));
}

void loss_end(output_loss* loss, const char* name) {
  if (!loss->losing) return;
  if (monotonic_ns() - loss->since_ns < LOSS_REPORT_INTERVAL_NS) return;
  loss_final(loss, name);
}

void loss_final(output_loss* loss, const char* name) {
  if (!loss->losing) return;
  report::warnx("%s: %llu lines lost", name, static_cast<unsigned long long>(loss->lines));
  *loss = output_loss{};
}

uint64_t count_lines(const char* data, size_t length) {
  uint64_t lines = 0;
  const char* end = data + length;
  for (const char* at = data; at < end; ++lines) {
    const void* newline = memchr(at, '\n', static_cast<size_t>(end - at));
    at = newline == nullptr ? end : static_cast<const char*>(newline) + 1;
  }
  return lines;
}

bool owe(owed_bytes* owed, const char* data, size_t length) {
  if (owed->length + length > sizeof owed->data) return false;
  memcpy(owed->data + owed->length, data, length);
  owed->length += length;
  return true;
}

bool pay_owed(owed_bytes* owed, int fd, bool socket) {
  size_t paid = 0;
  while (paid < owed->length) {
    const char* at = owed->data + paid;
    size_t left = owed->length - paid;
    ssize_t sent = socket ? send(fd, at, left, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, at, left);
    if (sent == -1 && errno == EINTR) continue;
    if (sent <= 0) break;
    paid += static_cast<size_t>(sent);
  }
  int saved = errno;
  memmove(owed->data, owed->data + paid, owed->length - paid);
  owed->length -= paid;
  errno = saved;
  return owed->length == 0;
}
