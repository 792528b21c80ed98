// The supervisor's event loop: descriptors to read, signals and one one-shot
// timer, on epoll with one signalfd and one timerfd.
//
// Watching signals blocks them in the calling thread, because Linux drops a
// signal whose disposition is SIG_IGN unless it is blocked; the signalfd then
// reads them, so they are reported even while ignored.  Nothing here unblocks
// them again: whoever starts another program from this process puts its own
// signal mask back first.  Every descriptor of a loop is close-on-exec.
//
// Each call returns nullptr when it succeeded, else the name of the system
// call that failed, with errno set, for the caller's report.
#pragma once

#include <signal.h>

enum class event_kind { readable, signal, timer };

struct loop_event {
  event_kind kind = event_kind::readable;
  int fd = -1;    // readable: the descriptor
  int signo = 0;  // signal: its number
};

// A loop is a plain record: opened once, owned by whoever opened it.
struct event_loop {
  int epoll_fd = -1;
  int signal_fd = -1;
  int timer_fd = -1;
  sigset_t signals = {};  // watched so far
};

const char* event_loop_open(event_loop* loop);

// Adds `signals` to those the loop reports, and blocks them.
const char* event_loop_watch_signals(event_loop* loop, const sigset_t* signals);

// Reports `fd` once each time it becomes readable, a hang-up included
// (edge-triggered).  Watching it again re-arms it: when data is waiting, it
// is reported again.  Closing the last descriptor of a file ends its watch.
const char* event_loop_watch_read(event_loop* loop, int fd);
const char* event_loop_unwatch(event_loop* loop, int fd);

// Arms the timer to fire once, `seconds` from now (0: at once), replacing
// any earlier time; stopping it disarms it.
const char* event_loop_start_timer(event_loop* loop, int seconds);
const char* event_loop_stop_timer(event_loop* loop);

// Waits, for as long as it takes, for one event.
const char* event_loop_wait(event_loop* loop, loop_event* event);

// Closes every descriptor of the loop; a loop never opened is left alone.
const char* event_loop_close(event_loop* loop);
