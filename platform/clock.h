// The monotonic clock, in nanoseconds: how runs, waits and intervals are
// measured, untouched by changes of the wall clock.
#pragma once

#include <cstdint>

constexpr long long NS_PER_SEC = 1000LL * 1000 * 1000;

// CLOCK_MONOTONIC in nanoseconds; -1 with errno when it cannot be read
// (Linux always has this clock: only a broken system gets there).
int64_t monotonic_ns();
