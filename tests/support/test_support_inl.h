/*
 * Tests the condition before each 10 ms sleep, so a timeout of 0 still tests it once.
 */
#pragma once

#include <time.h>

namespace test_support {

template <typename Condition>
bool wait_until(Condition condition, int timeout_ms) {
  for (int waited = 0;; waited += 10) {
    if (condition()) return true;
    if (waited >= timeout_ms) return false;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace test_support
