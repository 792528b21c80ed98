// The kqueue-style event queue: signals while ignored, edge-triggered reads,
// one-shot timers, and no descriptor left behind or passed on.
#include "platform/event_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/own_process.h"

namespace {

using test_support::in_child;
using test_support::open_descriptors;

// Builds one change for kevent. The zero defaults for fflags and data suit signal and read
// registrations as they are; timers pass their unit in fflags and their length in data.
kevent_record change(uintptr_t ident, short filter, unsigned short flags, unsigned fflags = 0,
                     int64_t data = 0) {
  kevent_record record;
  record.ident = ident;
  record.filter = filter;
  record.flags = flags;
  record.fflags = fflags;
  record.data = data;
  return record;
}

// With a zero timeout kevent only looks: it returns 0 when nothing is pending, where a null
// timeout would block. The checks that nothing is reported rely on this.
constexpr timespec kNoWait{0, 0};

// Signal tests change the mask and dispositions, so each runs in a child.
TEST(EventQueueTest, IgnoredSignalIsReportedOnceRegistered) {
  in_child([] {
    signal(SIGUSR1, SIG_IGN);
    // Each step returns its own non-zero number, so a failure tells which step went wrong; 0 comes
    // back only after all of them passed.
    int kq = kqueuex(KQUEUE_CLOEXEC);
    if (kq < 0) return 1;
    kevent_record reg = change(SIGUSR1, EVFILT_SIGNAL, EV_ADD);
    if (kevent(kq, &reg, 1, nullptr, 0, nullptr) != 0) return 2;
    // Linux drops an ignored signal as it is sent unless it is blocked. So the event can only turn
    // up if registering blocked SIGUSR1 first; with these two steps swapped, the wait below would
    // find nothing.
    kill(getpid(), SIGUSR1);
    kevent_record event;
    if (kevent(kq, nullptr, 0, &event, 1, nullptr) != 1) return 3;
    if (event.filter != EVFILT_SIGNAL || event.ident != SIGUSR1) return 4;
    // Taken once: nothing more is waiting.
    if (kevent(kq, nullptr, 0, &event, 1, &kNoWait) != 0) return 5;
    return kqueue_close(kq) == 0 ? 0 : 6;
  });
}

TEST(EventQueueTest, SignalBeforeRegistrationLeavesNoEvent) {
  in_child([] {
    signal(SIGUSR2, SIG_IGN);
    kill(getpid(), SIGUSR2);  // ignored and not blocked: discarded
    int kq = kqueuex(KQUEUE_CLOEXEC);
    kevent_record reg = change(SIGUSR2, EVFILT_SIGNAL, EV_ADD);
    if (kevent(kq, &reg, 1, nullptr, 0, nullptr) != 0) return 1;
    kevent_record event;
    // Registering late cannot bring the signal back, since it was dropped when it was sent, so the
    // queue must be empty.
    if (kevent(kq, nullptr, 0, &event, 1, &kNoWait) != 0) return 2;
    return 0;
  });
}

TEST(EventQueueTest, SeveralSignalsEachReported) {
  in_child([] {
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    int kq = kqueuex(KQUEUE_CLOEXEC);
    // One kevent call per signal: a later registration must keep the earlier ones. SIGCHLD is
    // registered but not sent, so finding it among the results would be an error.
    for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) {
      kevent_record reg = change(static_cast<uintptr_t>(signo), EVFILT_SIGNAL, EV_ADD);
      if (kevent(kq, &reg, 1, nullptr, 0, nullptr) != 0) return 1;
    }
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGHUP);
    // A set, because the order in which two pending signals are reported need not be the order in
    // which they were sent.
    std::set<uintptr_t> seen;
    kevent_record event;
    while (kevent(kq, nullptr, 0, &event, 1, &kNoWait) == 1) seen.insert(event.ident);
    return seen == std::set<uintptr_t>{SIGHUP, SIGTERM} ? 0 : 2;
  });
}

TEST(EventQueueTest, EdgeTriggeredReadReportsBytesReady) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int kq = kqueuex(KQUEUE_CLOEXEC);
  ASSERT_GE(kq, 0);
  // EV_CLEAR asks for a report when new data arrives, not for as long as data is left unread. The
  // same record is used again further down to re-arm the watch.
  kevent_record reg = change(static_cast<uintptr_t>(fds[0]), EVFILT_READ, EV_ADD | EV_CLEAR);
  ASSERT_EQ(kevent(kq, &reg, 1, nullptr, 0, nullptr), 0);

  kevent_record event;
  EXPECT_EQ(kevent(kq, nullptr, 0, &event, 1, &kNoWait), 0);
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  ASSERT_EQ(kevent(kq, nullptr, 0, &event, 1, nullptr), 1);
  EXPECT_EQ(event.filter, EVFILT_READ);
  EXPECT_EQ(event.ident, static_cast<uintptr_t>(fds[0]));
  EXPECT_EQ(event.data, 5);
  EXPECT_EQ(event.flags & EV_EOF, 0);
  // Nothing read, but the edge was taken: no second report until new data.
  EXPECT_EQ(kevent(kq, nullptr, 0, &event, 1, &kNoWait), 0);
  ASSERT_EQ(write(fds[1], "!", 1), 1);
  ASSERT_EQ(kevent(kq, nullptr, 0, &event, 1, &kNoWait), 1);
  // The count covers everything unread, not just the new data: 5 bytes of "hello" plus 1 for "!"
  // make 6.
  EXPECT_EQ(event.data, 6);
  // Adding again re-arms it while data waits.
  ASSERT_EQ(kevent(kq, &reg, 1, nullptr, 0, nullptr), 0);
  ASSERT_EQ(kevent(kq, nullptr, 0, &event, 1, &kNoWait), 1);
  EXPECT_EQ(event.data, 6);

  // Closing the only write end is an edge too. It must come with EV_EOF, yet still count the 6
  // unread bytes, so that a reader can drain the pipe before giving it up.
  close(fds[1]);
  ASSERT_EQ(kevent(kq, nullptr, 0, &event, 1, &kNoWait), 1);
  EXPECT_NE(event.flags & EV_EOF, 0);
  EXPECT_EQ(event.data, 6);
  close(fds[0]);
  EXPECT_EQ(kevent(kq, nullptr, 0, &event, 1, &kNoWait), 0);  // closing removed it
  EXPECT_EQ(kqueue_close(kq), 0);
}

TEST(EventQueueTest, OneShotTimerFiresOnce) {
  int kq = kqueuex(KQUEUE_CLOEXEC);
  ASSERT_GE(kq, 0);
  for (int round = 0; round < 3; ++round) {  // every sleep registers it anew
    // Ident 0 is used in each round, so a timer that has fired must leave nothing behind that
    // hinders adding it again.
    kevent_record timer = change(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, 0, 1);
    ASSERT_EQ(kevent(kq, &timer, 1, nullptr, 0, nullptr), 0);
    kevent_record event;
    ASSERT_EQ(kevent(kq, nullptr, 0, &event, 1, nullptr), 1);
    EXPECT_EQ(event.filter, EVFILT_TIMER);
    EXPECT_EQ(event.ident, 0u);
    // 20 ms, given in nanoseconds. A timer that repeated at its short period would show up within
    // this wait.
    timespec later{0, 20 * 1000 * 1000};
    EXPECT_EQ(kevent(kq, nullptr, 0, &event, 1, &later), 0);
  }
  EXPECT_EQ(kqueue_close(kq), 0);
}

TEST(EventQueueTest, SecondsTimerIsArmedInSeconds) {
  int kq = kqueuex(KQUEUE_CLOEXEC);
  // 3600 with NOTE_SECONDS is one hour, so the 20 ms wait below must end empty. The queue is then
  // closed while the timer is still running.
  kevent_record timer = change(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 3600);
  ASSERT_EQ(kevent(kq, &timer, 1, nullptr, 0, nullptr), 0);
  kevent_record event;
  timespec short_wait{0, 20 * 1000 * 1000};
  EXPECT_EQ(kevent(kq, nullptr, 0, &event, 1, &short_wait), 0);
  EXPECT_EQ(kqueue_close(kq), 0);
}

TEST(EventQueueTest, DescriptorsAreCloseOnExecAndReleased) {
  std::set<int> before = open_descriptors();
  sigset_t old_mask;
  // With a null new set this only reads the mask. Unlike the signal tests this one runs in the
  // test process itself, so the mask is put back at the end.
  sigprocmask(SIG_SETMASK, nullptr, &old_mask);
  int kq = kqueuex(KQUEUE_CLOEXEC);
  ASSERT_GE(kq, 0);
  kevent_record regs[] = {change(SIGURG, EVFILT_SIGNAL, EV_ADD),
                          change(0, EVFILT_TIMER, EV_ADD | EV_ONESHOT, NOTE_SECONDS, 100)};
  // Both changes go in with one call, which must return 0 because no room for events was given.
  ASSERT_EQ(kevent(kq, regs, 2, nullptr, 0, nullptr), 0);
  std::set<int> during = open_descriptors();
  EXPECT_EQ(during.size(), before.size() + 3);  // epoll, signalfd, timerfd
  for (int fd : during) {
    // Descriptors that were open before belong to the test process and may lack the close-on-exec
    // flag, so only the new ones are checked.
    if (before.count(fd) != 0) continue;
    int flags = fcntl(fd, F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(kqueue_close(kq), 0);
  // Equal sets show that closing the queue also released the signal and timer descriptors, and
  // nothing else.
  EXPECT_EQ(open_descriptors(), before);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

TEST(EventQueueTest, Errors) {
  kevent_record event;
  errno = 0;
  EXPECT_EQ(kevent(-1, nullptr, 0, &event, 1, &kNoWait), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kqueue_close(0), -1);  // standard input is no queue
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(kqueuex(0x80), -1);
  EXPECT_EQ(errno, EINVAL);

  int kq = kqueuex(KQUEUE_CLOEXEC);
  kevent_record bad_fd = change(9999, EVFILT_READ, EV_ADD);
  // With no room for events, a refused change is reported as -1 with errno set.
  EXPECT_EQ(kevent(kq, &bad_fd, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
  // Signal numbers start at 1, so 0 names no signal.
  kevent_record bad_signal = change(0, EVFILT_SIGNAL, EV_ADD);
  EXPECT_EQ(kevent(kq, &bad_signal, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  kevent_record bad_filter = change(0, -99, EV_ADD);
  EXPECT_EQ(kevent(kq, &bad_filter, 1, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kqueue_close(kq), 0);
}

}  // namespace
