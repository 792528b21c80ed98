// The connection to the system's syslog socket: made once and kept, sent
// to without ever waiting, made again only after it broke (at most once a
// second), and what could not be sent counted and reported.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/state.h"
#include "platform/clock.h"

// How long a broken connection waits before it is tried again.
constexpr int64_t SYSLOG_RETRY_NS = NS_PER_SEC;

// Connects with the tag and facility of the options, as syslog's openlog
// with LOG_PID and LOG_NDELAY would; a failure shows at the first line.
void syslog_open(syslog_link* link, const daemon_options& options);

// Sends one line (or piece) with `priority`, cut at its first zero byte.
void syslog_line(syslog_link* link, int priority, const char* data, size_t length);

// A new read begins: a socket found full tries again.
inline void syslog_next_read(syslog_link* link) {
  link->full = false;
}

// At the end: a loss not yet reported is, and the connection closed.
void syslog_close(syslog_link* link);
