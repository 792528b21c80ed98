// A failure kept for its report: a step that must not end the process
// itself (one that runs on a worker) returns -1 and leaves here the text
// and status a fatal report would have had; the thread that reports
// replays it where it belongs in the run's order.
#pragma once

#include <string>

struct job_failure {
  int status = 0;    // 0: nothing failed
  int error = 0;     // the error the report ends with, 0 for none
  std::string text;  // the whole report line, as written to standard error

  bool failed() const { return status != 0; }
};

// Record a report, with errno's text (fail), without (failx) or with
// code's (failc), as err, errx and errc would write it.  They return -1,
// for a step to return at once.
int fail(job_failure& failure, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int failx(job_failure& failure, int status, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int failc(job_failure& failure, int status, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes the report and ends the run with its status.
[[noreturn]] void report_failure(const job_failure& failure);
