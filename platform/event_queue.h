// A kqueue-style event queue built on epoll, signalfd and timerfd.
//
// One change per call or one event per call, as the supervisor uses it:
//   kevent(kq, &change, 1, nullptr, 0, nullptr)   submits a registration;
//   kevent(kq, nullptr, 0, &event, 1, timeout)     waits for one event.
//
// Filters:
//   EVFILT_READ   ident = descriptor; EV_CLEAR makes it edge-triggered; an
//                 event's data is the byte count ready (FIONREAD) and EV_EOF is
//                 set once the other side has hung up.
//   EVFILT_SIGNAL ident = signal number.  Registering blocks the signal in the
//                 calling thread, because Linux discards an ignored signal that
//                 is not blocked; it is then read from a signalfd, so it is
//                 reported even while its disposition is SIG_IGN.  Nothing here
//                 unblocks it again: whoever starts another program from this
//                 process restores its own signal mask first.
//   EVFILT_TIMER  ident = any number (one timer per queue); data = the delay,
//                 in seconds with NOTE_SECONDS, else milliseconds; EV_ONESHOT
//                 fires once.
// Every descriptor behind a queue is close-on-exec.
#pragma once

#include <time.h>

#include <cstdint>

constexpr short EVFILT_READ = -1;
constexpr short EVFILT_SIGNAL = -6;
constexpr short EVFILT_TIMER = -7;

constexpr unsigned short EV_ADD = 0x0001;
constexpr unsigned short EV_DELETE = 0x0002;
constexpr unsigned short EV_ONESHOT = 0x0010;
constexpr unsigned short EV_CLEAR = 0x0020;
constexpr unsigned short EV_ERROR = 0x4000;
constexpr unsigned short EV_EOF = 0x8000;

constexpr unsigned NOTE_SECONDS = 0x1;

constexpr unsigned KQUEUE_CLOEXEC = 0x1;

struct kevent_record {
  uintptr_t ident = 0;
  short filter = 0;
  unsigned short flags = 0;
  unsigned fflags = 0;
  int64_t data = 0;
  void* udata = nullptr;
};

// Creates a queue; returns its descriptor or -1 with errno.  The queue's
// descriptors are always close-on-exec (KQUEUE_CLOEXEC is accepted for form).
int kqueuex(unsigned flags);

// Applies `nchanges` changes in order, then, when `nevents` > 0, waits for one
// event (timeout null: for ever).  Returns the number of events stored (0 or
// 1), or -1 with errno (EINTR when a handled signal interrupted the wait).
int kevent(int kq, const kevent_record* changes, int nchanges, kevent_record* events, int nevents,
           const timespec* timeout);

// Closes the queue and every descriptor behind it.  Returns 0, or -1 with
// errno (EBADF for a descriptor that is no queue).
int kqueue_close(int kq);
