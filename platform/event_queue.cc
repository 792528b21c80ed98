/*
 * Emulates part of the kqueue interface on epoll: reads are watched directly, signals through one
 * signalfd and a timer through one timerfd per queue. kqueuex claims a slot in a process-wide
 * table and returns its epoll descriptor, which later calls use as the key to that slot. kevent
 * applies the changes first, then waits, and turns a ready entry back into an event by the tag in
 * its data word. The table has no lock, so threads opening or closing queues must take turns with
 * other callers.
 */
#include "platform/event_queue.h"

#include <errno.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>

namespace {

// What an epoll entry stands for, kept in the top bits of its data word.
enum class source : uint64_t { read = 1, signal = 2, timer = 3 };

// The low 56 bits hold the identifier: descriptor 5 watched for reading becomes
// 0x0100000000000005, from which kind_of takes 1 and ident_of takes 5.
constexpr uint64_t encode(source kind, uint64_t ident) {
  return (static_cast<uint64_t>(kind) << 56) | (ident & ((uint64_t{1} << 56) - 1));
}
constexpr source kind_of(uint64_t data) {
  return static_cast<source>(data >> 56);
}
constexpr uint64_t ident_of(uint64_t data) {
  return data & ((uint64_t{1} << 56) - 1);
}

struct queue {
  int epoll_fd = -1;
  int signal_fd = -1;  // created with the first signal registration
  sigset_t signals;    // the signals registered
  int timer_fd = -1;   // created with the first timer registration
  uintptr_t timer_ident = 0;
  bool timer_oneshot = false;
  bool timer_armed = false;
};

// A process needs one or two queues; a fixed table keeps this allocation-free.
std::array<queue, 8> queues;

// Free slots have an epoll_fd of -1, so a negative kq is refused first; otherwise it could match
// an unused slot.
queue* find_queue(int kq) {
  if (kq < 0) return nullptr;
  for (queue& q : queues) {
    if (q.epoll_fd == kq) return &q;
  }
  return nullptr;
}

void close_keeping_errno(int& fd) {
  if (fd < 0) return;
  int saved = errno;
  close(fd);
  errno = saved;
  fd = -1;
}

int change_read(queue& q, const kevent_record& change) {
  int fd = static_cast<int>(change.ident);
  // Converting back exposes an identifier too wide for int: 4294967301 would otherwise be taken
  // for descriptor 5.
  if (static_cast<uintptr_t>(fd) != change.ident || fd < 0) {
    errno = EBADF;
    return -1;
  }
  if ((change.flags & EV_DELETE) != 0) return epoll_ctl(q.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  if ((change.flags & EV_CLEAR) != 0) ev.events |= EPOLLET;
  // After firing, a one-shot entry stays in the epoll set disabled, so registering it again meets
  // EEXIST and is re-armed by the modify below.
  if ((change.flags & EV_ONESHOT) != 0) ev.events |= EPOLLONESHOT;
  ev.data.u64 = encode(source::read, static_cast<uint64_t>(fd));
  if (epoll_ctl(q.epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
  // Adding again re-arms it; epoll reports it at once when data is waiting.
  if (errno != EEXIST) return -1;
  return epoll_ctl(q.epoll_fd, EPOLL_CTL_MOD, fd, &ev);
}

int change_signal(queue& q, const kevent_record& change) {
  if (change.ident < 1 || change.ident >= static_cast<uintptr_t>(NSIG)) {
    errno = EINVAL;
    return -1;
  }
  int signo = static_cast<int>(change.ident);
  if ((change.flags & EV_DELETE) != 0) {
    if (sigismember(&q.signals, signo) != 1) {
      errno = ENOENT;
      return -1;
    }
    sigdelset(&q.signals, signo);
    return signalfd(q.signal_fd, &q.signals, 0) < 0 ? -1 : 0;
  }
  // Built in a copy, so a failure further down leaves q.signals as the set last registered.
  sigset_t with = q.signals;
  if (sigaddset(&with, signo) != 0) return -1;
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  // Blocked before the signalfd takes it on, so that a signal arriving in between stays pending
  // instead of going to its disposition.
  if (sigprocmask(SIG_BLOCK, &one, nullptr) != 0) return -1;
  if (q.signal_fd < 0) {
    int fd = signalfd(-1, &with, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = encode(source::signal, 0);
    if (epoll_ctl(q.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    // Stored only once epoll watches it, so a failed first registration leaves the next one to
    // start afresh.
    q.signal_fd = fd;
  } else if (signalfd(q.signal_fd, &with, 0) < 0) {
    return -1;
  }
  q.signals = with;
  return 0;
}

int change_timer(queue& q, const kevent_record& change) {
  if ((change.flags & EV_DELETE) != 0) {
    if (q.timer_fd < 0 || !q.timer_armed || q.timer_ident != change.ident) {
      errno = ENOENT;
      return -1;
    }
    itimerspec off{};
    if (timerfd_settime(q.timer_fd, 0, &off, nullptr) != 0) return -1;
    q.timer_armed = false;
    return 0;
  }
  // Registering the armed identifier again replaces its time; a different one has to wait until
  // the timer is deleted or, if one-shot, has been reported.
  if (q.timer_armed && q.timer_ident != change.ident) {
    errno = ENOMEM;  // one timer per queue
    return -1;
  }
  if (change.data < 0) {
    errno = EINVAL;
    return -1;
  }
  if (q.timer_fd < 0) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return -1;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = encode(source::timer, 0);
    if (epoll_ctl(q.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close_keeping_errno(fd);
      return -1;
    }
    q.timer_fd = fd;
  }
  itimerspec when{};
  if ((change.fflags & NOTE_SECONDS) != 0) {
    when.it_value.tv_sec = static_cast<time_t>(change.data);
  } else {
    // Milliseconds are split for the kernel: 1500 becomes 1 second and 500000000 nanoseconds.
    when.it_value.tv_sec = static_cast<time_t>(change.data / 1000);
    when.it_value.tv_nsec = static_cast<long>((change.data % 1000) * 1000000);
  }
  // A zero delay would disarm a timerfd; the shortest real one fires at once.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  // A zero interval makes a timerfd fire once, so only a repeating timer gets its delay copied
  // there.
  if ((change.flags & EV_ONESHOT) == 0) when.it_interval = when.it_value;
  if (timerfd_settime(q.timer_fd, 0, &when, nullptr) != 0) return -1;
  q.timer_ident = change.ident;
  q.timer_oneshot = (change.flags & EV_ONESHOT) != 0;
  q.timer_armed = true;
  return 0;
}

int apply_change(queue& q, const kevent_record& change) {
  switch (change.filter) {
    case EVFILT_READ:
      return change_read(q, change);
    case EVFILT_SIGNAL:
      return change_signal(q, change);
    case EVFILT_TIMER:
      return change_timer(q, change);
    default:
      errno = EINVAL;
      return -1;
  }
}

// Turns one epoll report into an event; false when there was nothing after all
// (a signal or expiry already taken).
bool translate(queue& q, const epoll_event& ready, kevent_record& event) {
  event = kevent_record{};
  switch (kind_of(ready.data.u64)) {
    case source::read: {
      int fd = static_cast<int>(ident_of(ready.data.u64));
      int available = 0;
      if (ioctl(fd, FIONREAD, &available) != 0) available = 0;
      event.ident = static_cast<uintptr_t>(fd);
      event.filter = EVFILT_READ;
      event.data = available;
      if ((ready.events & (EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0) event.flags |= EV_EOF;
      return true;
    }
    case source::signal: {
      signalfd_siginfo info;
      // Takes one signal; further pending ones keep the level-triggered descriptor ready for the
      // next call.
      ssize_t got = read(q.signal_fd, &info, sizeof info);
      if (got != static_cast<ssize_t>(sizeof info)) return false;
      event.ident = info.ssi_signo;
      event.filter = EVFILT_SIGNAL;
      event.data = 1;
      return true;
    }
    case source::timer: {
      uint64_t expirations = 0;
      ssize_t got = read(q.timer_fd, &expirations, sizeof expirations);
      if (got != static_cast<ssize_t>(sizeof expirations)) return false;
      event.ident = q.timer_ident;
      event.filter = EVFILT_TIMER;
      // Counts the expiries since the last read: a 100 ms repeating timer read after 350 ms
      // reports 3.
      event.data = static_cast<int64_t>(expirations);
      // Frees the queue's single timer for another identifier; deleting this one now gives ENOENT.
      if (q.timer_oneshot) q.timer_armed = false;
      return true;
    }
  }
  return false;
}

}  // namespace

int kqueuex(unsigned flags) {
  if ((flags & ~KQUEUE_CLOEXEC) != 0) {
    errno = EINVAL;
    return -1;
  }
  queue* slot = nullptr;
  for (queue& q : queues) {
    if (q.epoll_fd < 0) {
      slot = &q;
      break;
    }
  }
  if (slot == nullptr) {
    errno = EMFILE;
    return -1;
  }
  int fd = epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return -1;
  *slot = queue{};
  slot->epoll_fd = fd;
  sigemptyset(&slot->signals);
  return fd;
}

// Changes take effect in order, and the first failure returns with the earlier ones still in
// place. Without room for events the call ends after the changes; otherwise it delivers at most
// one event, however large nevents is.
int kevent(int kq, const kevent_record* changes, int nchanges, kevent_record* events, int nevents,
           const timespec* timeout) {
  queue* q = find_queue(kq);
  if (q == nullptr) {
    errno = EBADF;
    return -1;
  }
  for (int i = 0; i < nchanges; ++i) {
    if (apply_change(*q, changes[i]) != 0) return -1;
  }
  if (nevents <= 0 || events == nullptr) return 0;

  int timeout_ms = -1;
  if (timeout != nullptr) {
    long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + timeout->tv_nsec / 1000000;
    // epoll_wait takes an int, so 3000000 seconds, or 3000000000 ms, is cut to 2147483647 ms.
    timeout_ms = ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
  }
  for (;;) {
    epoll_event ready{};
    int n = epoll_wait(q->epoll_fd, &ready, 1, timeout_ms);
    // Passes on 0 for an elapsed timeout and -1 for a failure, an interrupted wait included, with
    // errno from epoll_wait.
    if (n <= 0) return n;
    if (translate(*q, ready, events[0])) return 1;
    // Spurious: wait again when waiting for ever, else report no event.
    if (timeout_ms >= 0) return 0;
  }
}

int kqueue_close(int kq) {
  queue* q = find_queue(kq);
  if (q == nullptr) {
    errno = EBADF;
    return -1;
  }
  // Descriptors the caller registered for reading stay open; just the queue's own are closed, and
  // resetting the slot lets kqueuex hand it out again.
  close_keeping_errno(q->signal_fd);
  close_keeping_errno(q->timer_fd);
  int result = close(q->epoll_fd);
  *q = queue{};
  return result;
}
