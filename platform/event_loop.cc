#include "platform/event_loop.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace {

// A failed open leaves nothing behind; the report wants the first errno.
const char* close_after_failure(event_loop* loop, const char* failed) {
  int saved = errno;
  event_loop_close(loop);
  errno = saved;
  return failed;
}

// The loop's own descriptors stay readable until read: level-triggered.
int add_own(event_loop* loop, int fd) {
  epoll_event watch{};
  watch.events = EPOLLIN;
  watch.data.fd = fd;
  return epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &watch);
}

// What one read takes from the loop's own descriptors.
union own_record {
  signalfd_siginfo signal;
  uint64_t expirations;
};

}  // namespace

const char* event_loop_open(event_loop* loop) {
  *loop = event_loop{};
  sigemptyset(&loop->signals);
  loop->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll_fd == -1) return "epoll_create1";
  // Created empty: watching signals only changes its set.
  loop->signal_fd = signalfd(-1, &loop->signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (loop->signal_fd == -1) return close_after_failure(loop, "signalfd");
  loop->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (loop->timer_fd == -1) return close_after_failure(loop, "timerfd_create");
  if (add_own(loop, loop->signal_fd) != 0) return close_after_failure(loop, "epoll_ctl");
  if (add_own(loop, loop->timer_fd) != 0) return close_after_failure(loop, "epoll_ctl");
  return nullptr;
}

const char* event_loop_watch_signals(event_loop* loop, const sigset_t* signals) {
  sigset_t all;
  if (sigorset(&all, &loop->signals, signals) != 0) return "sigorset";
  // Blocked before the signalfd asks for them, so none slips through to its
  // disposition in between.
  if (sigprocmask(SIG_BLOCK, signals, nullptr) != 0) return "sigprocmask";
  if (signalfd(loop->signal_fd, &all, 0) == -1) return "signalfd";
  loop->signals = all;
  return nullptr;
}

const char* event_loop_watch_read(event_loop* loop, int fd) {
  epoll_event watch{};
  watch.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  watch.data.fd = fd;
  if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, fd, &watch) == 0) return nullptr;
  if (errno != EEXIST) return "epoll_ctl";
  // Modifying re-arms the edge: epoll reports it at once when data waits.
  if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_MOD, fd, &watch) != 0) return "epoll_ctl";
  return nullptr;
}

const char* event_loop_unwatch(event_loop* loop, int fd) {
  if (epoll_ctl(loop->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) != 0) return "epoll_ctl";
  return nullptr;
}

const char* event_loop_start_timer(event_loop* loop, int seconds) {
  itimerspec when{};
  when.it_value.tv_sec = seconds;
  // A zero time would disarm a timerfd; the shortest real one fires at once.
  if (seconds == 0) when.it_value.tv_nsec = 1;
  if (timerfd_settime(loop->timer_fd, 0, &when, nullptr) != 0) return "timerfd_settime";
  return nullptr;
}

const char* event_loop_stop_timer(event_loop* loop) {
  itimerspec off{};
  // Setting it also drops an expiry not yet taken.
  if (timerfd_settime(loop->timer_fd, 0, &off, nullptr) != 0) return "timerfd_settime";
  return nullptr;
}

const char* event_loop_wait(event_loop* loop, loop_event* event) {
  for (;;) {
    epoll_event ready{};
    int count = epoll_wait(loop->epoll_fd, &ready, 1, -1);
    if (count == -1 && errno != EINTR) return "epoll_wait";
    // Interrupted: on Linux a stop and a continue end a wait too.
    if (count != 1) continue;
    int fd = ready.data.fd;
    if (fd != loop->signal_fd && fd != loop->timer_fd) {
      *event = loop_event{event_kind::readable, fd, 0};
      return nullptr;
    }
    own_record record;
    size_t size = fd == loop->signal_fd ? sizeof record.signal : sizeof record.expirations;
    ssize_t got = read(fd, &record, size);
    // Gone already: another reader took the signal, or the timer was set
    // again or stopped since it fired.
    if (got == -1 && errno == EAGAIN) continue;
    if (got == -1) return "read";
    if (fd == loop->timer_fd) {
      *event = loop_event{event_kind::timer, -1, 0};
    } else {
      *event = loop_event{event_kind::signal, -1, static_cast<int>(record.signal.ssi_signo)};
    }
    return nullptr;
  }
}

const char* event_loop_close(event_loop* loop) {
  const char* failed = nullptr;
  for (int* fd : {&loop->signal_fd, &loop->timer_fd, &loop->epoll_fd}) {
    if (*fd < 0) continue;
    if (close(*fd) != 0 && failed == nullptr) failed = "close";
    *fd = -1;
  }
  return failed;
}
