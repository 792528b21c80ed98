// The supervisor's reading of the monotonic clock.  A supervisor that cannot
// tell time can keep no delay, timeout or report interval: it ends.
#pragma once

#include <cstdint>

#include "daemon/exit_status.h"
#include "platform/clock.h"
#include "platform/err.h"

inline int64_t checked_monotonic_ns() {
  int64_t now = monotonic_ns();
  if (now == -1) report::err(exit_status::failure, "clock_gettime");
  return now;
}
