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
using test_support::read_if_exists;
using test_support::wait_exit;
using test_support::wait_until;

constexpr int LONG = 15000;  // ms: generous waits for what must happen

class DaemonTerminal : public DaemonProgramTest {
 protected:
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  // Starts the supervisor as the leader of a session whose controlling
  // terminal is a new pseudo-terminal, its group in the foreground, with its
  // standard streams there.
  void start_on_terminal(const std::vector<std::string>& args) {
    int slave = -1;
    ASSERT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    std::vector<std::string> argv{DAEMON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> words;
    for (std::string& word : argv) words.push_back(word.data());
    words.push_back(nullptr);
    supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
      if (setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1) _exit(126);
      for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
      closefrom(3);
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      execv(words[0], words.data());
      _exit(127);
    }
    close(slave);
    child = test_support::wait_for_pid(path("c.pid"));
    ASSERT_GT(child, 0);
  }

  // The terminal's foreground group, as its master side sees it.
  pid_t foreground() const { return tcgetpgrp(master_); }

  void type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int master_ = -1;
};

TEST_F(DaemonTerminal, TheCommandReadsTheTerminalAndGivesItBackWhenItEnds) {
  start_on_terminal({"--foreground", "--stop-group", "-R", "60", "-p", path("c.pid"), "-o",
                     path("out"), "--", "sh", "-c", "read x; echo \"got $x\""});
  ASSERT_TRUE(wait_until([&] { return foreground() == child; }))
      << "the command's group is not in the foreground";
  type("hello\n");
  EXPECT_TRUE(wait_until([&] { return read_if_exists(path("out")) == "got hello\n"; }, LONG))
      << "the command did not read the terminal: " << read_if_exists(path("out"));
  // The command has ended; the supervisor waits to restart it.
  EXPECT_TRUE(wait_until([&] { return foreground() == supervisor; }))
      << "the terminal's foreground group is " << foreground();
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_NE(wait_exit(supervisor, LONG), -1);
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

}  // namespace
