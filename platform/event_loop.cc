#include "platform/event_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace {

// -1 with errno, the call named for the report.
int failed(event_loop* loop, const char* call) {
  loop->failed_call = call;
  return -1;
}

// A failed open leaves nothing behind; the report wants the first errno.
int close_after_failure(event_loop* loop, const char* call) {
  int saved = errno;
  event_loop_close(loop);
  errno = saved;
  return failed(loop, call);
}

// The loop's own descriptors stay readable until read: level-triggered.
// Their entries carry the address of their own field, which tells them
// from the descriptors watched for the caller.
int add_own(event_loop* loop, int* fd) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.ptr = fd;
  return epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, *fd, &watch);
}

// The number of the timer whose field is at `field`, or -1.
int timer_of(const event_loop* loop, const void* field) {
  for (int timer = 0; timer < EVENT_LOOP_TIMERS; ++timer) {
    if (field == &loop->timer_fds[timer]) return timer;
  }
  return -1;
}

// A write watch's data carries this bit, which tells its events from the
// read watches'.
constexpr uintptr_t WRITE_WATCH = 1;

// Adds the watch, or changes it where `fd` is watched already (which re-arms
// its edge or its one shot).
int add_or_modify(event_loop* loop, int fd, epoll_event* watch) {
  if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, watch) == 0) return 0;
  if (errno != EEXIST) return failed(loop, "epoll_ctl");
  if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, fd, watch) != 0) return failed(loop, "epoll_ctl");
  return 0;
}

// What one read takes from the loop's own descriptors.
union own_record {
  signalfd_siginfo signal;
  uint64_t expirations;
};

}  // namespace

int event_loop_open(event_loop* loop) {
  *loop = event_loop{};
  sigemptyset(&loop->signals);
  loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll_fd == -1) return failed(loop, "epoll_create1");
  // Created empty: watching signals only changes its set.
  loop->signal_fd = signalfd(-1, &loop->signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (loop->signal_fd == -1) return close_after_failure(loop, "signalfd");
  if (add_own(loop, &loop->signal_fd) != 0) return close_after_failure(loop, "epoll_ctl");
  for (int& timer_fd : loop->timer_fds) {
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer_fd == -1) return close_after_failure(loop, "timerfd_create");
    if (add_own(loop, &timer_fd) != 0) return close_after_failure(loop, "epoll_ctl");
  }
  return 0;
}

int event_loop_watch_signals(event_loop* loop, const sigset_t* signals) {
  sigset_t all;
  if (sigorset(&all, &loop->signals, signals) != 0) return failed(loop, "sigorset");
  // Blocked before the signalfd asks for them, so none slips through to its
  // disposition in between.
  if (sigprocmask(SIG_BLOCK, signals, nullptr) != 0) return failed(loop, "sigprocmask");
  if (signalfd(loop->signal_fd, &all, 0) == -1) return failed(loop, "signalfd");
  loop->signals = all;
  return 0;
}

int event_loop_watch_read(event_loop* loop, int fd, void* data) {
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  watch.data.ptr = data;
  return add_or_modify(loop, fd, &watch);
}

int event_loop_watch_write(event_loop* loop, int fd, void* data) {
  auto bits = reinterpret_cast<uintptr_t>(data);
  if ((bits & WRITE_WATCH) != 0) {
    errno = EINVAL;
    return failed(loop, "epoll_ctl");
  }
  epoll_event watch{};
  // One report each time it is armed: a full output is asked again only
  // when its owner still has bytes for it.
  watch.events = EPOLLOUT | EPOLLONESHOT;
  watch.data.u64 = bits | WRITE_WATCH;
  return add_or_modify(loop, fd, &watch);
}

int event_loop_unwatch(event_loop* loop, int fd) {
  if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) return failed(loop, "epoll_ctl");
  return 0;
}

int event_loop_start_timer(event_loop* loop, int timer, int seconds) {
  if (seconds < 0) {
    errno = EINVAL;
    return failed(loop, "timerfd_settime");
  }
  return event_loop_start_timer_ms(loop, timer, static_cast<long long>(seconds) * 1000);
}

int event_loop_start_timer_ms(event_loop* loop, int timer, long long milliseconds) {
  if (timer < 0 || timer >= EVENT_LOOP_TIMERS) {
    errno = EINVAL;
    return failed(loop, "timerfd_settime");
  }
  itimerspec when{};
  when.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
  when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000;
  // A zero time would disarm a timerfd; the shortest real one fires at once.
  if (milliseconds == 0) when.it_value.tv_nsec = 1;
  if (timerfd_settime(loop->timer_fds[timer], 0, &when, nullptr) != 0)
    return failed(loop, "timerfd_settime");
  return 0;
}

int event_loop_wait(event_loop* loop, loop_event* event) {
  for (;;) {
    epoll_event ready{};
    int count = epoll_wait(loop->epoll_fd, &ready, 1, -1);
    if (count == -1 && errno != EINTR) return failed(loop, "epoll_wait");
    // Interrupted: on Linux a stop and a continue end a wait too.
    if (count != 1) continue;
    if ((ready.data.u64 & WRITE_WATCH) != 0) {
      void* owner = reinterpret_cast<void*>(static_cast<uintptr_t>(ready.data.u64 & ~WRITE_WATCH));
      *event = loop_event{event_kind::writable, owner, 0, -1};
      return 0;
    }
    void* data = ready.data.ptr;
    int timer = timer_of(loop, data);
    if (data != &loop->signal_fd && timer == -1) {
      *event = loop_event{event_kind::readable, data, 0, -1};
      return 0;
    }
    own_record record;
    int fd = *static_cast<int*>(data);
    size_t size = timer == -1 ? sizeof record.signal : sizeof record.expirations;
    ssize_t got = read(fd, &record, size);
    // Gone already: another reader took the signal, or the timer was set
    // again since it fired.
    if (got == -1 && errno == EAGAIN) continue;
    if (got == -1) return failed(loop, "read");
    if (timer != -1) {
      *event = loop_event{event_kind::timer, nullptr, 0, timer};
    } else {
      *event =
          loop_event{event_kind::signal, nullptr, static_cast<int>(record.signal.ssi_signo), -1};
    }
    return 0;
  }
}

int event_loop_close(event_loop* loop) {
  int result = 0;
  auto close_own = [&](int& fd) {
    if (fd < 0) return;
    if (close(fd) != 0 && result == 0) result = failed(loop, "close");
    fd = -1;
  };
  close_own(loop->signal_fd);
  for (int& timer_fd : loop->timer_fds) close_own(timer_fd);
  close_own(loop->epoll_fd);
  return result;
}
