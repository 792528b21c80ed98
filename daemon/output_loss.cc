#include "daemon/output_loss.h"

#include <string.h>

#include "daemon/checked_clock.h"
#include "platform/eftype.h"
#include "platform/err.h"

// The reports go through try_warnx: standard error is often the same pipe as
// a standard output whose reader stopped, and must not stop the relay too.

void loss_begin(output_loss* loss, const char* name, const char* call, int code, uint64_t lines) {
  loss->lines += lines;
  // Reported again when the error is another: the one at hand is named.
  if (loss->losing && loss->error == code) return;
  if (!loss->losing) loss->since_ns = checked_monotonic_ns();
  loss->losing = true;
  loss->error = code;
  report::try_warnx("%s: %s: %s; lines are lost until it works again", name, call,
                    error_text(code));
}

void loss_end(output_loss* loss, const char* name) {
  if (!loss->losing) return;
  if (checked_monotonic_ns() - loss->since_ns < LOSS_REPORT_INTERVAL_NS) return;
  loss_final(loss, name);
}

void loss_final(output_loss* loss, const char* name) {
  if (!loss->losing) return;
  report::try_warnx("%s: %llu lines lost", name, static_cast<unsigned long long>(loss->lines));
  *loss = output_loss{};
}

uint64_t count_lines(const char* data, size_t length) {
  uint64_t lines = 0;
  const char* end = data + length;
  // "a\nb" counts 2, "a\n" counts 1 and an empty range 0.
  for (const char* at = data; at < end; ++lines) {
    const void* newline = memchr(at, '\n', static_cast<size_t>(end - at));
    at = newline == nullptr ? end : static_cast<const char*>(newline) + 1;
  }
  return lines;
}
