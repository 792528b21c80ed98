/*
 * Carries a status and a text through a descriptor as one fixed-size record, which the reader
 * accepts only whole. Without a descriptor, report_failed_start prints the text instead.
 */
#include "daemon/start_report.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "platform/err.h"

static_assert(sizeof(start_report) <= PIPE_BUF, "a report is written in one piece");

int send_start_report(int fd, int status, const char* text) {
  start_report report;
  report.status = status;
  std::strncpy(report.text, text, sizeof report.text - 1);
  for (;;) {
    ssize_t written = write(fd, &report, sizeof report);
    if (written == static_cast<ssize_t>(sizeof report)) return 0;
    if (written == -1 && errno == EINTR) continue;
    // A short write sets no errno, so EIO stands in for it.
    if (written >= 0) errno = EIO;
    return -1;
  }
}

int read_start_report(int fd, start_report* report) {
  for (;;) {
    ssize_t got = read(fd, report, sizeof *report);
    if (got == static_cast<ssize_t>(sizeof *report)) {
      // Ends the text whatever bytes arrived.
      report->text[sizeof report->text - 1] = '\0';
      return 1;
    }
    // End of file before any byte: the write end closed without a report, which callers can tell
    // from an error.
    if (got == 0) return 0;
    if (got == -1 && errno == EINTR) continue;
    if (got >= 0) errno = EIO;
    return -1;
  }
}

void report_failed_start(int fd, int status, const char* text) {
  if (fd < 0) {
    report::warnx("%s", text);
  } else if (send_start_report(fd, status, text) != 0) {
    report::warn("write");
  }
}
