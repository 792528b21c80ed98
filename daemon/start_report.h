// What the detached side tells the process that started it, and what a new
// child tells the supervisor before its exec: nothing until the exec (the
// pipe is close-on-exec, so its end of file means the command runs), or one
// record: ready, or the failure with its status and message.
#pragma once

#include <cstddef>

// Room for the message of a failed start, its final zero included.
constexpr std::size_t START_TEXT_SIZE = 1024;

struct start_report {
  int status = 0;  // 0: ready; else the status to exit with
  char text[START_TEXT_SIZE] = {};
};

// Writes the report into `fd` with one write (so it arrives whole).  -1 with
// errno when it could not be written.
int send_start_report(int fd, int status, const char* text);

// Waits for a report on `fd`: 1 with *report filled, 0 at end of file
// (nothing was sent), -1 with errno.
int read_start_report(int fd, start_report* report);

// A start that failed, told to whoever waits for it at `fd` (which then
// says it and exits with status), or without one (fd -1) said here on
// standard error.
void report_failed_start(int fd, int status, const char* text);
