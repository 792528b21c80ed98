// Out-of-memory protection through /proc/self/oom_score_adj.
#pragma once

// Asks the kernel to spare this process when memory runs out (-1000).  The
// value found before the first call is kept for oom_restore.  Failures (an
// unprivileged process may not lower its score) are ignored.
void oom_protect();

// Writes back the value that oom_protect found, so that a program started
// from a protected process is not protected itself.  Does nothing when
// oom_protect never ran.  Failures are ignored.
void oom_restore();
