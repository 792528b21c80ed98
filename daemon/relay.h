// The relay: the output of the child (and of what it left behind), read
// from its pipes and passed on line by line to syslog, the output file
// and/or standard output.  It works on its own records, the options (read
// only) and the supervisor's loop, which watches its pipes while it is open
// (epoll_fd >= 0) and is left alone while it is not.
#pragma once

#include <cstddef>

#include "daemon/state.h"

// Bytes one read takes from a pipe.
constexpr size_t RELAY_READ_SIZE = 256 * 1024;

// The size asked for each output pipe (the most an ordinary user may have).
constexpr int RELAY_PIPE_SIZE = 1024 * 1024;

// Reads relayed per read event before other events get their turn again.
constexpr int RELAY_READ_BUDGET = 2;

// "2026-12-24T06:15:02.123456Z ": what --timestamps puts before a line.
constexpr size_t STAMP_SIZE = 28;

// Takes `fd` (a pipe's read end) into the relay, whose record then owns it:
// non-blocking, watched by the loop when it is open.  With every record
// taken, the oldest pipe is let go first.
output_pipe* relay_add_pipe(relay_state& relay, const daemon_options& options, event_loop& loop,
                            int fd);

// Reads once from the pipe and passes on every piece that is complete.
// True when it read bytes (more may follow); false when the pipe is empty
// for now, and at end of file or on a read error, where it is released.
bool listen_child(relay_state& relay, const daemon_options& options, event_loop& loop,
                  output_pipe* pipe);

// Relays all that is ready in the pipe now (the pipe holds no bytes
// afterwards, or a budget of reads was used up and its watch re-armed).  A
// pipe that feeds a stuck output is not read until that output has room.
// A record already released is left alone.
void relay_ready_output(relay_state& relay, const daemon_options& options, event_loop& loop,
                        output_pipe* pipe);

// An output watched for room has it (`writer`, the event's data), or the
// output file was opened again: it is sent what it keeps, and once it is
// not stuck any more the pipes that feed it are read again.
void relay_output_ready(relay_state& relay, const daemon_options& options, event_loop& loop,
                        void* writer);

// STALL_TIMER fired: an output stuck for --output-stall loses what it keeps,
// and its pipes are read again; the timer runs again for another.
void relay_stall_passed(relay_state& relay, const daemon_options& options, event_loop& loop);

// An output is stuck: it keeps bytes it has not taken, and waits to.
bool relay_outputs_hold(const relay_state& relay);

// At the end: relays what each pipe holds now (up to a pipe's size), stuck
// outputs or not, then releases it, whatever still holds its write end.
void relay_release_all(relay_state& relay, const daemon_options& options, event_loop& loop);

// Pipes the relay still reads.
int relay_open_pipes(const relay_state& relay);

// The stamp of `seconds` and `nanoseconds` since the epoch, in UTC, as
// --timestamps writes it: STAMP_SIZE bytes at `out`, and a final zero.
void format_stamp(long long seconds, long nanoseconds, char* out);
