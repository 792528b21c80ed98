// What the outputs do when they cannot take a line: the loss is counted and
// reported twice, when it begins and, with its count, when it ends.  The
// bytes of a message or line that a socket or pipe took only in part, owed
// to it before anything else.  Writing to the standard streams without ever
// waiting, the outputs' reports included.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "daemon/state.h"
#include "platform/clock.h"

// A loss ends at the first line taken at least this long after it began:
// an output that loses a line now and then reports at most once a second.
constexpr int64_t LOSS_REPORT_INTERVAL_NS = NS_PER_SEC;

// `lines` more lost by the output called `name`; the first loss since it
// worked is reported with the system call that failed and its error.
void loss_begin(output_loss* loss, const char* name, const char* call, int code, uint64_t lines);

// The output took a line: a loss that has lasted long enough is reported
// over, with its count.
void loss_end(output_loss* loss, const char* name);

// At the supervisor's end: a loss not yet reported over is, with its count.
void loss_final(output_loss* loss, const char* name);

// Lines in [data, data + length): its newlines, and one more for a line
// without its end.
uint64_t count_lines(const char* data, size_t length);

// A way to write `fd` (standard output or error) that never waits: a pipe,
// FIFO or terminal gets a description of its own, opened non-blocking, in
// *twin (setting O_NONBLOCK on the inherited one would change it for every
// process that shares it: a service manager's log pipe is shared by all it
// runs); a socket takes MSG_DONTWAIT; a file (which never keeps a writer
// waiting for a reader), or where no description can be had, is written as
// it is.
stdout_kind open_nonblocking(int fd, int* twin);

// One write (send for a socket) of what open_nonblocking gave.
ssize_t write_now(int fd, stdout_kind kind, const char* data, size_t length);

// The outputs' reports, as report::warnx and report::warn, on standard error
// without waiting for it (it is often the same pipe as a standard output
// whose reader stopped): a report that finds no room is dropped.
void output_warnx(const char* format, ...) __attribute__((format(printf, 1, 2)));
void output_warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Keeps [data, data + length) to be sent first; false when it is too much.
bool owe(owed_bytes* owed, const char* data, size_t length);

// Sends what is owed to `fd` (with send for a socket); true once nothing
// is owed, false with errno when some of it is still owed.
bool pay_owed(owed_bytes* owed, int fd, bool socket);
