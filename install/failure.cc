#include "install/failure.h"

#include <cerrno>
#include <cstdarg>

#include "platform/err.h"

namespace {

int record(job_failure& failure, int status, bool with_code, int code, const char* format,
           va_list args) {
  char line[8192];
  const std::size_t used = report::format_report(line, sizeof line, with_code, code, format, args);
  failure.status = status;
  failure.text.assign(line, used);
  errno = code;
  return -1;
}

}  // namespace

int fail(job_failure& failure, int status, const char* format, ...) {
  const int code = errno;
  va_list args;
  va_start(args, format);
  record(failure, status, true, code, format, args);
  va_end(args);
  return -1;
}

int failx(job_failure& failure, int status, const char* format, ...) {
  const int code = errno;
  va_list args;
  va_start(args, format);
  record(failure, status, false, code, format, args);
  va_end(args);
  return -1;
}

int failc(job_failure& failure, int status, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  record(failure, status, true, code, format, args);
  va_end(args);
  return -1;
}

void report_failure(const job_failure& failure) {
  report::exit_with_report(failure.status, failure.text);
}
