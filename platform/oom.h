// Out-of-memory protection through /proc/self/oom_score_adj.
#pragma once

#include <cstddef>

// The score a process had before it protected itself.
struct oom_score {
  char text[16] = {};
  std::size_t length = 0;  // 0: none saved
};

// Asks the kernel to spare this process when memory runs out (-1000).  The
// value found before the first call is kept in *saved for oom_restore.
// Failures (an unprivileged process may not lower its score) are ignored.
void oom_protect(oom_score* saved);

// Writes back the value that oom_protect saved, so that a program started
// from a protected process is not protected itself.  Does nothing when none
// was saved.  Failures are ignored.
void oom_restore(const oom_score* saved);
