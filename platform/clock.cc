#include "platform/clock.h"

#include <time.h>

int64_t monotonic_ns() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * NS_PER_SEC + now.tv_nsec;
}
