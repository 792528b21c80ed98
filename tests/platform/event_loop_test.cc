// The event loop: signals while ignored, edge-triggered reads that carry their
// record, one-shot timers in seconds, the calls its failures name, and
// no descriptor left behind or passed on.
#include "platform/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/own_process.h"
#include "support/test_support.h"

namespace {

using test_support::in_child;
using test_support::open_descriptors;
using test_support::PrintTo;  // table cases show as their names

// True when a wait would return at once: the epoll descriptor is readable
// exactly while one of its entries has an event.  Tests look before they
// wait, so a missing event fails instead of blocking for ever.
bool has_event(const event_loop& loop, int timeout_ms = 0) {
  pollfd ready{loop.epoll_fd, POLLIN, 0};
  return poll(&ready, 1, timeout_ms) == 1;
}

sigset_t set_of(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  return set;
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(event_loop_open(&loop_), 0); }
  void TearDown() override { EXPECT_EQ(event_loop_close(&loop_), 0); }

  // The next event, which must be there already.
  loop_event next() {
    loop_event event;
    EXPECT_TRUE(has_event(loop_, 5000)) << "no event";
    if (has_event(loop_)) {
      EXPECT_EQ(event_loop_wait(&loop_, &event), 0);
    }
    return event;
  }

  event_loop loop_;
};

// Signal tests change the mask and dispositions, so each runs in a child.
TEST(EventLoopSignalTest, IgnoredSignalIsReportedOnceWatched) {
  in_child([] {
    signal(SIGUSR1, SIG_IGN);
    event_loop loop;
    if (event_loop_open(&loop) != 0) return 1;
    sigset_t usr1 = set_of({SIGUSR1});
    if (event_loop_watch_signals(&loop, &usr1) != 0) return 2;
    kill(getpid(), SIGUSR1);
    if (!has_event(loop, 5000)) return 3;
    loop_event event;
    if (event_loop_wait(&loop, &event) != 0) return 4;
    if (event.kind != event_kind::signal || event.signo != SIGUSR1) return 5;
    // Taken once: nothing more is waiting.
    if (has_event(loop)) return 6;
    return event_loop_close(&loop) == 0 ? 0 : 7;
  });
}

TEST(EventLoopSignalTest, SignalBeforeWatchingLeavesNoEvent) {
  in_child([] {
    signal(SIGUSR2, SIG_IGN);
    kill(getpid(), SIGUSR2);  // ignored and not blocked: dropped
    event_loop loop;
    if (event_loop_open(&loop) != 0) return 1;
    sigset_t usr2 = set_of({SIGUSR2});
    if (event_loop_watch_signals(&loop, &usr2) != 0) return 2;
    return has_event(loop) ? 3 : 0;
  });
}

TEST(EventLoopSignalTest, SignalsWatchedInTurnAreEachReportedAndBlocked) {
  in_child([] {
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    event_loop loop;
    if (event_loop_open(&loop) != 0) return 1;
    // A second set adds to the first.
    sigset_t first = set_of({SIGHUP});
    sigset_t second = set_of({SIGTERM, SIGCHLD});
    if (event_loop_watch_signals(&loop, &first) != 0) return 2;
    if (event_loop_watch_signals(&loop, &second) != 0) return 3;
    sigset_t blocked;
    sigprocmask(SIG_SETMASK, nullptr, &blocked);
    for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) {
      if (sigismember(&blocked, signo) != 1) return 4;
    }
    kill(getpid(), SIGTERM);
    kill(getpid(), SIGHUP);
    std::set<int> seen;
    loop_event event;
    while (has_event(loop) && event_loop_wait(&loop, &event) == 0) {
      if (event.kind != event_kind::signal) return 5;
      seen.insert(event.signo);
    }
    return seen == std::set<int>{SIGHUP, SIGTERM} ? 0 : 6;
  });
}

TEST_F(EventLoopTest, EdgeTriggeredReadIsReportedOncePerEdge) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(event_loop_watch_read(&loop_, fds[0], &fds[0]), 0);

  EXPECT_FALSE(has_event(loop_));
  ASSERT_EQ(write(fds[1], "hello", 5), 5);
  loop_event event = next();
  EXPECT_EQ(event.kind, event_kind::readable);
  EXPECT_EQ(event.data, &fds[0]);
  // Nothing read, but the edge was taken: no second report until new data.
  EXPECT_FALSE(has_event(loop_));
  ASSERT_EQ(write(fds[1], "!", 1), 1);
  EXPECT_EQ(next().data, &fds[0]);
  // Watching again re-arms it while data waits.
  ASSERT_EQ(event_loop_watch_read(&loop_, fds[0], &fds[0]), 0);
  EXPECT_EQ(next().data, &fds[0]);
  // Unwatched, new data is not reported; watched again, it is.
  ASSERT_EQ(event_loop_unwatch(&loop_, fds[0]), 0);
  ASSERT_EQ(write(fds[1], "?", 1), 1);
  EXPECT_FALSE(has_event(loop_));
  ASSERT_EQ(event_loop_watch_read(&loop_, fds[0], &fds[0]), 0);
  EXPECT_EQ(next().data, &fds[0]);

  // The hang-up is an edge of its own.
  close(fds[1]);
  event = next();
  EXPECT_EQ(event.kind, event_kind::readable);
  EXPECT_EQ(event.data, &fds[0]);
  close(fds[0]);
  EXPECT_FALSE(has_event(loop_));  // closing ended the watch
}

TEST_F(EventLoopTest, EachReadEventCarriesItsRecord) {
  int first[2];
  int second[2];
  ASSERT_EQ(pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(second, O_CLOEXEC), 0);
  ASSERT_EQ(event_loop_watch_read(&loop_, first[0], first), 0);
  ASSERT_EQ(event_loop_watch_read(&loop_, second[0], second), 0);
  ASSERT_EQ(write(second[1], "2", 1), 1);
  EXPECT_EQ(next().data, second);
  ASSERT_EQ(write(first[1], "1", 1), 1);
  EXPECT_EQ(next().data, first);
  EXPECT_FALSE(has_event(loop_));
  for (int fd : {first[0], first[1], second[0], second[1]}) close(fd);
}

TEST_F(EventLoopTest, TimerFiresOnceEachTimeItIsStarted) {
  for (int round = 0; round < 3; ++round) {  // every restart delay starts it anew
    ASSERT_EQ(event_loop_start_timer(&loop_, 0, 0), 0);
    loop_event event = next();
    EXPECT_EQ(event.kind, event_kind::timer);
    EXPECT_EQ(event.timer, 0);
    EXPECT_FALSE(has_event(loop_, 20)) << "round " << round;
  }
}

TEST_F(EventLoopTest, TimersAreSeparate) {
  // The stop timeout must not cut a restart delay short, nor the other way.
  ASSERT_EQ(event_loop_start_timer(&loop_, 0, 3600), 0);
  ASSERT_EQ(event_loop_start_timer(&loop_, 1, 0), 0);
  loop_event event = next();
  EXPECT_EQ(event.kind, event_kind::timer);
  EXPECT_EQ(event.timer, 1);
  EXPECT_FALSE(has_event(loop_, 20)) << "the other timer still runs";
  itimerspec left{};
  ASSERT_EQ(timerfd_gettime(loop_.timer_fds[0], &left), 0);
  EXPECT_GT(left.it_value.tv_sec, 3500);
}

TEST_F(EventLoopTest, TimerCountsSecondsAndIsReplaced) {
  ASSERT_EQ(event_loop_start_timer(&loop_, 0, 3600), 0);
  itimerspec left{};
  ASSERT_EQ(timerfd_gettime(loop_.timer_fds[0], &left), 0);
  EXPECT_GT(left.it_value.tv_sec, 3500);
  EXPECT_LE(left.it_value.tv_sec, 3600);
  EXPECT_EQ(left.it_interval.tv_sec, 0);  // once only
  EXPECT_EQ(left.it_interval.tv_nsec, 0);
  EXPECT_FALSE(has_event(loop_));

  // An expiry not yet taken goes with a new start.
  ASSERT_EQ(event_loop_start_timer(&loop_, 0, 0), 0);
  ASSERT_TRUE(has_event(loop_, 5000));
  ASSERT_EQ(event_loop_start_timer(&loop_, 0, 3600), 0);
  EXPECT_FALSE(has_event(loop_));
}

TEST_F(EventLoopTest, TimerCountsMilliseconds) {
  ASSERT_EQ(event_loop_start_timer_ms(&loop_, 3, 2500), 0);
  itimerspec left{};
  ASSERT_EQ(timerfd_gettime(loop_.timer_fds[3], &left), 0);
  EXPECT_EQ(left.it_value.tv_sec, 2);
  EXPECT_GT(left.it_value.tv_nsec, 400 * 1000 * 1000);
  EXPECT_EQ(left.it_interval.tv_sec, 0);  // once only
  EXPECT_EQ(left.it_interval.tv_nsec, 0);
  ASSERT_EQ(event_loop_start_timer_ms(&loop_, 3, 1), 0);
  loop_event event = next();
  EXPECT_EQ(event.kind, event_kind::timer);
  EXPECT_EQ(event.timer, 3);
  EXPECT_FALSE(has_event(loop_, 20)) << "fired once";
}

TEST(EventLoopDescriptorTest, AreCloseOnExecAndReleased) {
  std::set<int> before = open_descriptors();
  sigset_t old_mask;
  sigprocmask(SIG_SETMASK, nullptr, &old_mask);
  event_loop loop;
  ASSERT_EQ(event_loop_open(&loop), 0);
  sigset_t urg = set_of({SIGURG});
  ASSERT_EQ(event_loop_watch_signals(&loop, &urg), 0);
  ASSERT_EQ(event_loop_start_timer(&loop, 0, 100), 0);
  std::set<int> during = open_descriptors();
  // epoll, signalfd, a timerfd per timer
  EXPECT_EQ(during.size(), before.size() + 2 + EVENT_LOOP_TIMERS);
  for (int fd : during) {
    if (before.count(fd) != 0) continue;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(event_loop_close(&loop), 0);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(loop.epoll_fd, -1);
  EXPECT_EQ(event_loop_close(&loop), 0);  // closed already: nothing to do
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

// A failure names the system call that failed, with its errno.
struct failure_case {
  const char* name;
  std::function<int(event_loop*)> call;
  const char* failed;
  int error;
};

class EventLoopFailureTest : public EventLoopTest,
                             public ::testing::WithParamInterface<failure_case> {};

TEST_P(EventLoopFailureTest, NamesTheCall) {
  errno = 0;
  EXPECT_EQ(GetParam().call(&loop_), -1);
  EXPECT_EQ(errno, GetParam().error);
  EXPECT_STREQ(loop_.failed_call, GetParam().failed);
}

// Calls `call` on `fd`, which is closed afterwards, keeping the errno.
template <typename Call>
int on_own_descriptor(int fd, Call call) {
  int result = call(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return result;
}

const failure_case FAILURE_CASES[] = {
    {"WatchingNoDescriptor",
     [](event_loop* loop) { return event_loop_watch_read(loop, 9999, nullptr); }, "epoll_ctl",
     EBADF},
    {"WatchingARegularFile",
     [](event_loop* loop) {
       return on_own_descriptor(open("/proc/self/exe", O_RDONLY | O_CLOEXEC),
                                [&](int fd) { return event_loop_watch_read(loop, fd, nullptr); });
     },
     "epoll_ctl", EPERM},
    {"UnwatchingWhatIsNotWatched",
     [](event_loop* loop) {
       int fds[2];
       if (pipe2(fds, O_CLOEXEC) != 0) return 0;
       close(fds[1]);
       return on_own_descriptor(fds[0], [&](int fd) { return event_loop_unwatch(loop, fd); });
     },
     "epoll_ctl", ENOENT},
    {"NegativeTime", [](event_loop* loop) { return event_loop_start_timer(loop, 0, -1); },
     "timerfd_settime", EINVAL},
    {"NoSuchTimer",
     [](event_loop* loop) { return event_loop_start_timer(loop, EVENT_LOOP_TIMERS, 1); },
     "timerfd_settime", EINVAL},
    {"NegativeMilliseconds",
     [](event_loop* loop) { return event_loop_start_timer_ms(loop, 0, -1); }, "timerfd_settime",
     EINVAL},
    {"WaitingInALoopNeverOpened",
     [](event_loop* loop) {
       event_loop never;
       loop_event event;
       int result = event_loop_wait(&never, &event);
       loop->failed_call = never.failed_call;
       return result;
     },
     "epoll_wait", EBADF},
};

INSTANTIATE_TEST_SUITE_P(Calls, EventLoopFailureTest, ::testing::ValuesIn(FAILURE_CASES),
                         test_support::case_name());

}  // namespace
