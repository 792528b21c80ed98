// The connection to the system's syslog socket: made once and kept, sent
// to without ever waiting, made again only after it broke (at most once a
// second).  A message the socket has no room for is kept, in order, and the
// relay stops reading until it has room; what is lost (no listener, a
// connection that broke, past --output-stall) is counted and reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/state.h"
#include "platform/clock.h"

// How long a broken connection waits before it is tried again.
constexpr int64_t SYSLOG_RETRY_NS = NS_PER_SEC;

// The most a message adds to its text, besides the tag: its head, the
// sender's id, the zero byte of a stream and the length it is kept with.
constexpr size_t SYSLOG_MESSAGE_OVERHEAD = 64 + 32 + 1 + sizeof(size_t);

// Connects with the tag and facility of the options, as syslog's openlog
// with LOG_PID and LOG_NDELAY would; a failure shows at the first line.
void syslog_open(syslog_link* link, const daemon_options& options);

// Sends one line (or piece) with `priority`, cut at its first zero byte.
void syslog_line(syslog_link* link, int priority, const char* data, size_t length);

// Room again (or the stall timer asks): sends what is kept; true once
// nothing is (sent, or lost with a connection that broke).
bool syslog_flush(syslog_link* link);

// Past --output-stall: what is kept is lost, and refused messages are until
// one is taken again.
void syslog_stalled(syslog_link* link);

// At the end: what is kept is tried once more, what still is counted lost,
// a loss not yet reported is, and the connection closed.
void syslog_close(syslog_link* link);
