#include "daemon/output_loss.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "daemon/checked_clock.h"
#include "platform/eftype.h"
#include "platform/err.h"

namespace {

// Standard error as the outputs' reports write it, found again whenever
// descriptor 2 names another file (a report is rare: one fstat is cheap).
// File-scope, as the C library's stderr beside it is: the reports come from
// every output, deep in the relay.
int report_fd = -1;
stdout_kind report_kind = stdout_kind::unknown;
dev_t report_device = 0;
ino_t report_inode = 0;

void find_standard_error() {
  struct stat status {};
  if (fstat(STDERR_FILENO, &status) == 0 && report_kind != stdout_kind::unknown &&
      status.st_dev == report_device && status.st_ino == report_inode)
    return;
  if (report_kind == stdout_kind::own_description) close(report_fd);
  report_kind = open_nonblocking(STDERR_FILENO, &report_fd);
  report_device = status.st_dev;
  report_inode = status.st_ino;
}

// "PROGRAM: TEXT[: ERROR]\n" in one write that does not wait.
void report_now(bool with_error, int code, const char* format, va_list args) {
  find_standard_error();
  char line[1024];
  const size_t used = report::format_report(line, sizeof line, with_error, code, format, args);
  // Nothing is left to tell a failure to.
  (void)write_now(report_fd, report_kind, line, used);
}

}  // namespace

stdout_kind open_nonblocking(int fd, int* twin) {
  *twin = fd;
  struct stat status {};
  if (fstat(fd, &status) == -1) return stdout_kind::plain;
  if (S_ISSOCK(status.st_mode)) return stdout_kind::socket;
  if (!S_ISFIFO(status.st_mode) && !S_ISCHR(status.st_mode)) return stdout_kind::plain;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own == -1) return stdout_kind::plain;  // no /proc, or a FIFO without reader
  *twin = own;
  return stdout_kind::own_description;
}

ssize_t write_now(int fd, stdout_kind kind, const char* data, size_t length) {
  if (kind == stdout_kind::socket) return send(fd, data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  return write(fd, data, length);
}

void output_warnx(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report_now(false, 0, format, args);
  va_end(args);
}

void output_warn(const char* format, ...) {
  int code = errno;
  va_list args;
  va_start(args, format);
  report_now(true, code, format, args);
  va_end(args);
}

void loss_begin(output_loss* loss, const char* name, const char* call, int code, uint64_t lines) {
  loss->lines += lines;
  if (loss->losing) return;
  loss->losing = true;
  loss->since_ns = checked_monotonic_ns();
  output_warnx("%s: %s: %s; lines are lost until it works again", name, call, error_text(code));
}

void loss_end(output_loss* loss, const char* name) {
  if (!loss->losing) return;
  if (checked_monotonic_ns() - loss->since_ns < LOSS_REPORT_INTERVAL_NS) return;
  loss_final(loss, name);
}

void loss_final(output_loss* loss, const char* name) {
  if (!loss->losing) return;
  output_warnx("%s: %llu lines lost", name, static_cast<unsigned long long>(loss->lines));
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
