#include "install/failure.h"

#include <cerrno>
#include <cstdarg>

#include "platform/err.h"

namespace {

// code: the error whose text ends the report, or NO_CODE.
constexpr int NO_CODE = -1;

void record(job_failure& failure, int status, int code, const char* format, va_list args) {
  char line[8192];
  const std::size_t used =
      report::format_report(line, sizeof line, code != NO_CODE, code, format, args);
  failure.status = status;
  failure.error = code != NO_CODE ? code : 0;
  failure.text.assign(line, used);
}

}  // namespace

int fail(job_failure& failure, int status, const char* format, ...) {
  const int code = errno;
  va_list args;
  va_start(args, format);
  record(failure, status, code, format, args);
  va_end(args);
  errno = code;
  return -1;
}

int failx(job_failure& failure, int status, const char* format, ...) {
  const int code = errno;
  va_list args;
  va_start(args, format);
  record(failure, status, NO_CODE, format, args);
  va_end(args);
  errno = code;
  return -1;
}

int failc(job_failure& failure, int status, int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  record(failure, status, code, format, args);
  va_end(args);
  errno = code;
  return -1;
}

void report_failure(const job_failure& failure) {
  report::exit_with_report(failure.status, failure.text);
}
