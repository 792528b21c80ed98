// The built supervisor in the foreground with --stop-group on a terminal:
// the command's group has the terminal while it runs, so it reads it and
// the terminal's ^C reaches it; the supervisor's group has it again after.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::process_state;
using test_support::read_if_exists;
using test_support::wait_exit;
using test_support::wait_until;

constexpr int LONG = 15000;  // ms: generous waits for what must happen

class DaemonTerminal : public DaemonProgramTest {
 protected:
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  // Starts the supervisor with its standard streams on a new
  // pseudo-terminal, the controlling terminal of a new session: as the
  // session's leader, its group in the foreground, or in the background as
  // a group of its own that the leader waits for.
  void start_on_terminal(const std::vector<std::string>& args, bool background = false) {
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> argv{DAEMON_BINARY, "-P", path("s.pid")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> words;
    for (std::string& word : argv) words.push_back(word.data());
    words.push_back(nullptr);
    leader_ = fork();
    ASSERT_GE(leader_, 0);
    if (leader_ == 0) {
      if (setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1) _exit(126);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
      closefrom(3);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      if (background) {
        pid_t job = fork();
        if (job > 0) _exit(waitpid(job, nullptr, 0) == job ? 0 : 126);
        if (job == -1 || setpgid(0, 0) == -1) _exit(126);
      }
      execv(words[0], words.data());
      _exit(127);
    }
    close(slave);
    supervisor = background ? test_support::wait_for_pid(path("s.pid")) : leader_;
    child = test_support::wait_for_pid(path("c.pid"));
    ASSERT_GT(supervisor, 0);
    ASSERT_GT(child, 0);
  }

  // The terminal's foreground group, as its master side sees it.
  pid_t foreground() const { return tcgetpgrp(master_); }

  void type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int master_ = -1;
  pid_t leader_ = 0;  // the session's leader
};

TEST_F(DaemonTerminal, TheCommandReadsTheTerminalAndGivesItBackWhenItEnds) {
  start_on_terminal({"--foreground", "--stop-group", "-R", "60", "-p", path("c.pid"), "-o",
                     path("out"), "--", "sh", "-c", "read x; echo \"got $x\""});
  ASSERT_TRUE(wait_until([&] { return foreground() == child; }))
      << "the command's group is not in the foreground";
  ASSERT_TRUE(wait_until([&] {
    return test_support::comm_of(child) == "sh\n";
  })) << "the command was not executed";
  for (int fd : test_support::open_fds(child))
    EXPECT_NE(test_support::fd_target(child, fd), "/dev/tty") << "the supervisor's, on " << fd;
  type("hello\n");
  EXPECT_TRUE(wait_until([&] { return read_if_exists(path("out")) == "got hello\n"; }, LONG))
      << "the command did not read the terminal: " << read_if_exists(path("out"));
  // The command has ended; the supervisor waits to restart it.
  EXPECT_TRUE(wait_until([&] { return foreground() == supervisor; }))
      << "the terminal's foreground group is " << foreground();
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor, LONG), 0) << "a stop in the restart delay";
}

TEST_F(DaemonTerminal, CtrlCEndsTheCommandsGroupAndNotTheSupervisor) {
  start_on_terminal({"--foreground", "--stop-group", "-p", path("c.pid"), "-o", path("out"), "--",
                     "sh", "-c", "echo started; exec sleep 100"});
  ASSERT_TRUE(wait_until([&] { return foreground() == child; }));
  ASSERT_TRUE(wait_until([&] { return read_if_exists(path("out")) == "started\n"; }));
  type("\x03");
  // The command died of the terminal's SIGINT, and the supervisor ended
  // with its status: it was not interrupted itself.
  EXPECT_EQ(wait_exit(supervisor, LONG), 128 + SIGINT);
}

TEST_F(DaemonTerminal, CtrlZStopsTheSupervisorWithTheCommandAndAContinueResumesBoth) {
  start_on_terminal({"--foreground", "--stop-group", "-p", path("c.pid"), "-o", path("out"), "--",
                     "sh", "-c", "echo started; exec sleep 100"});
  ASSERT_TRUE(wait_until([&] { return foreground() == child; }));
  ASSERT_TRUE(wait_until([&] { return read_if_exists(path("out")) == "started\n"; }));
  type("\x1a");
  // Both stopped, the terminal the supervisor's again, as a shell finds it
  // when its job stopped.
  EXPECT_TRUE(wait_until([&] {
    return process_state(child) == 'T' && process_state(supervisor) == 'T';
  })) << "command "
      << process_state(child) << ", supervisor " << process_state(supervisor);
  EXPECT_EQ(foreground(), supervisor);
  // What a shell's fg does, the terminal being the job's group's already.
  ASSERT_EQ(kill(supervisor, SIGCONT), 0);
  EXPECT_TRUE(wait_until([&] {
    return process_state(child) == 'S' && process_state(supervisor) == 'S';
  })) << "command "
      << process_state(child) << ", supervisor " << process_state(supervisor);
  EXPECT_TRUE(wait_until([&] { return foreground() == child; }));
  type("\x03");
  EXPECT_EQ(wait_exit(supervisor, LONG), 128 + SIGINT);
}

TEST_F(DaemonTerminal, InABackgroundJobTheTerminalIsLeftAlone) {
  // As before: the command is a background job, which its first read of
  // the terminal stops.
  start_on_terminal({"--foreground", "--stop-group", "-p", path("c.pid"), "-o", path("out"), "--",
                     "sh", "-c", "read x; echo \"got $x\""},
                    true);
  ASSERT_NE(supervisor, leader_);
  EXPECT_TRUE(wait_until([&] { return process_state(child) == 'T'; }))
      << "the command's read was not stopped";
  EXPECT_EQ(foreground(), leader_) << "the terminal changed hands";
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(leader_, LONG), 0) << "the session's leader waited for the job";
  EXPECT_EQ(read_if_exists(path("out")), "");
}

}  // namespace
