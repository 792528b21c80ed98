#include "platform/err.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/eftype.h"
#include "platform/nowait_write.h"

namespace report {

namespace {

const char* program = "";
std::atomic<void (*)(int status)> fatal_cleanup{nullptr};

// The whole report is formatted first and written with one call, so that
// the reports of processes sharing a standard error (make -j) never
// interleave within a line.  A report longer than the buffer is cut.
void write_report(bool with_code, int code, const char* format, va_list args) {
  char line[8192];
  const std::size_t used = format_report(line, sizeof line, with_code, code, format, args);
  std::fwrite(line, 1, used, stderr);
}

// As write_report, in one write that does not wait.
void try_write_report(bool with_code, int code, const char* format, va_list args) {
  char line[1024];
  const std::size_t used = format_report(line, sizeof line, with_code, code, format, args);
  // Nothing is left to tell a failure to.  A report fits in PIPE_BUF, so a
  // pipe with room takes it whole; what descriptor 2 is costs one fstat,
  // asked at each report (it may have been pointed elsewhere since).
  (void)write_nowait(STDERR_FILENO, nowait_kind_of(STDERR_FILENO), line, used);
}

// Ends the process after a fatal report, once the registered clean-up ran.
[[noreturn]] void finish(int status, int code) {
  if (void (*cleanup)(int) = fatal_cleanup.exchange(nullptr)) {
    // A report from inside the clean-up ends at once.
    errno = code;
    cleanup(status);
  }
  std::exit(status);
}

}  // namespace

std::size_t format_report(char* line, std::size_t size, bool with_code, int code,
                          const char* format, va_list args) {
  const std::size_t room = size - 1;  // keeps a byte for the newline
  std::size_t used = 0;
  auto advance = [&](int written) {
    if (written > 0) used = std::min(room - 1, used + static_cast<std::size_t>(written));
  };
  advance(std::snprintf(line, room, "%s: ", program));
  if (format != nullptr) advance(std::vsnprintf(line + used, room - used, format, args));
  if (with_code) {
    advance(std::snprintf(line + used, room - used, "%s%s", format != nullptr ? ": " : "",
                          error_text(code)));
  }
  line[used++] = '\n';
  return used;
}

void set_fatal_cleanup(void (*cleanup)(int status)) {
  fatal_cleanup.store(cleanup);
}

void exit_with_report(int status, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  finish(status, 0);
}

void set_program_name(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  program = slash != nullptr ? slash + 1 : argv0;
}

std::string_view program_name() {
  return program;
}

void err(int status, const char* format, ...) {
  int code = errno;
  va_list args;
  va_start(args, format);
  write_report(true, code, format, args);
  va_end(args);
  finish(status, code);
}

void errx(int status, const char* format, ...) {
  int code = errno;
  va_list args;
  va_start(args, format);
  write_report(false, 0, format, args);
  va_end(args);
  finish(status, code);
}

void errc(int status, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_report(true, code, format, args);
  va_end(args);
  finish(status, code);
}

void warn(const char* format, ...) {
  int code = errno;
  va_list args;
  va_start(args, format);
  write_report(true, code, format, args);
  va_end(args);
  errno = code;
}

void warnx(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_report(false, 0, format, args);
  va_end(args);
}

void warnc(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_report(true, code, format, args);
  va_end(args);
}

void try_warnx(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try_write_report(false, 0, format, args);
  va_end(args);
}

void try_warn(const char* format, ...) {
  int code = errno;
  va_list args;
  va_start(args, format);
  try_write_report(true, code, format, args);
  va_end(args);
  errno = code;
}

}  // namespace report
