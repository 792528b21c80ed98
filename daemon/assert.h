// Internal invariants of the supervisor, checked in release builds too.
#pragma once

#include <cstdio>
#include <cstdlib>

// A false DAEMON_ASSERT prints its condition and place to standard error, then aborts; NDEBUG has
// no effect on it.
[[noreturn]] inline void assertion_failed(const char* expression, const char* function,
                                          const char* file, int line) {
  std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expression,
               function, file, line);
  std::abort();
}

// A single void expression, so it also works unbraced before an else.
#define DAEMON_ASSERT(expression)      \
  ((expression) ? static_cast<void>(0) \
                : assertion_failed(#expression, __func__, __FILE__, __LINE__))
