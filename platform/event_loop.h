// An event loop: descriptors to read, descriptors to write once they have
// room, signals and a few one-shot timers, on epoll with one signalfd and a timerfd per timer.
//
// Watching signals blocks them in the calling thread, because Linux drops a
// signal whose disposition is SIG_IGN unless it is blocked; the signalfd then
// reads them, so they are reported even while ignored.  Nothing here unblocks
// them again: whoever starts another program from this process puts its own
// signal mask back first.  Every descriptor of a loop is close-on-exec.
//
// Each call returns 0, or -1 with errno set and the name of the system call
// that failed in the loop's failed_call, for the caller's report.
#pragma once

#include <signal.h>

// One-shot timers of a loop, numbered from 0; each is started on its own.
constexpr int EVENT_LOOP_TIMERS = 4;

enum class event_kind { readable, writable, signal, timer };

struct loop_event {
  event_kind kind = event_kind::readable;
  void* data = nullptr;  // readable, writable: what the descriptor was watched with
  int signo = 0;         // signal: its number
  int timer = -1;        // timer: its number
};

// A loop is a plain record: opened once, owned by whoever opened it.
struct event_loop {
  int epoll_fd = -1;
  int signal_fd = -1;
  int timer_fds[EVENT_LOOP_TIMERS] = {-1, -1, -1, -1};
  sigset_t signals = {};              // watched so far
  const char* failed_call = nullptr;  // the system call the last failure names
};

int event_loop_open(event_loop* loop);

// Adds `signals` to those the loop reports, and blocks them.
int event_loop_watch_signals(event_loop* loop, const sigset_t* signals);

// Reports `fd` once each time it becomes readable, a hang-up included
// (edge-triggered), with `data` in the event.  Watching it again re-arms it:
// when data is waiting, it is reported again.  Closing the last descriptor of
// a file ends its watch.
int event_loop_watch_read(event_loop* loop, int fd, void* data);
int event_loop_unwatch(event_loop* loop, int fd);

// Reports `fd` once, as writable, when it has room for a write (or its
// reader is gone), with `data` in the event; watching it again re-arms it.
// A descriptor is watched either for reading or for writing.  `data` must be
// aligned to two bytes at least.
int event_loop_watch_write(event_loop* loop, int fd, void* data);

// Arms timer number `timer` to fire once, `seconds` from now (0: at once),
// replacing its earlier time and an expiry not yet taken.
int event_loop_start_timer(event_loop* loop, int timer, int seconds);
// The same in milliseconds, for the short timers.
int event_loop_start_timer_ms(event_loop* loop, int timer, long long milliseconds);

// Waits, for as long as it takes, for one event.
int event_loop_wait(event_loop* loop, loop_event* event);

// Closes every descriptor of the loop; a loop never opened is left alone.
int event_loop_close(event_loop* loop);
