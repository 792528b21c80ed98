// The processes below a process, read from /proc: each task's "children"
// file names the processes it forked (or adopted as their subreaper), so a
// walk from one process finds every descendant, also those that made a
// process group or session of their own.
//
// /proc gives no snapshot: a process may end, or fork, while the walk reads.
// One that ended is left out; one forked after its parent was read is found
// by the next walk.
#pragma once

#include <sys/types.h>

#include <vector>

// One descendant as /proc/PID/stat showed it during the walk.
struct process_entry {
  pid_t pid = 0;
  pid_t group = 0;                 // its process group
  char state = 0;                  // 'R', 'S', 'T', 'Z' (ended, not yet reaped) ...
  unsigned long long started = 0;  // clock ticks after boot: with pid, names one process
};

// Replaces *found with every descendant of `root` (children first, then
// theirs).  0; -1 with errno when the children of `root` itself cannot be
// read (ESRCH when it does not exist, ENOENT without /proc, ENOTSUP
// without the "children" files).
int list_descendants(pid_t root, std::vector<process_entry>* found);

// The time now, as process_entry::started counts it (since boot, in clock
// ticks).  0; -1 with errno.
int process_clock_now(unsigned long long* ticks);

// Whether an entry is a process that still runs (not one that ended and
// waits to be reaped).
inline bool process_lives(const process_entry& entry) {
  return entry.state != 'Z' && entry.state != 'X' && entry.state != 'x';
}
