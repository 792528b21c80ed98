// The relay: the child's output, read from the pipe and passed on line by
// line to syslog, the output file and/or standard output.
#pragma once

#include <cstddef>

#include "daemon/state.h"

// Size of the relay's line buffer; a piece holds at most LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;

// Reads once from `fd` and passes on every complete line.  True while more
// may follow, false at end of file or on a read error.
bool listen_child(int fd, daemon_state* state);

// Sends one piece to syslog, the output file and/or standard output.
void do_output(const char* data, size_t len, daemon_state* state);

// Relays all that is ready in `fd` now (the pipe holds no bytes afterwards,
// or a budget of reads was used up and its watch re-armed).
void relay_ready_output(int fd, daemon_state* state);

// Has the loop report `fd` when it becomes readable (again).
void watch_output(daemon_state* state, int fd);

// How syslog lines leave the process; tests point it elsewhere.
using syslog_function = void (*)(int priority, const char* format, ...);
extern syslog_function relay_syslog;

// Bytes of an unfinished line held by the relay.
size_t relay_held_bytes();
