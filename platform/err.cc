#include "platform/err.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/eftype.h"

namespace {

const char* program = "";

// One fprintf per part keeps this simple; stderr is unbuffered, so a report
// may interleave with another process's, as with any stderr writer.
void report(bool with_code, int code, const char* format, va_list args) {
  std::fprintf(stderr, "%s: ", program);
  if (format != nullptr) std::vfprintf(stderr, format, args);
  if (with_code) std::fprintf(stderr, "%s%s", format != nullptr ? ": " : "", error_text(code));
  std::fputc('\n', stderr);
}

}  // namespace

void set_program_name(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  program = slash != nullptr ? slash + 1 : argv0;
}

std::string_view program_name() { return program; }

void err(int status, const char* format, ...) {
  int code = errno;
  va_list args;
  va_start(args, format);
  report(true, code, format, args);
  va_end(args);
  std::exit(status);
}

void errx(int status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(false, 0, format, args);
  va_end(args);
  std::exit(status);
}

void errc(int status, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(true, code, format, args);
  va_end(args);
  std::exit(status);
}

void warn(const char* format, ...) {
  int code = errno;
  va_list args;
  va_start(args, format);
  report(true, code, format, args);
  va_end(args);
  errno = code;
}

void warnx(const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(false, 0, format, args);
  va_end(args);
}

void warnc(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  report(true, code, format, args);
  va_end(args);
}
