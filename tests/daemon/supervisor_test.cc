// The supervision pieces in-process: a real child through start_child and
// daemon_eventloop, SIGTERM forwarding, the command's starting state and the
// SIGHUP reopen.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/child.h"
#include "daemon/output_file.h"
#include "daemon/relay.h"
#include "daemon/supervise.h"
#include "platform/err.h"
#include "platform/event_loop.h"
#include "platform/pidfile.h"
#include "support/case_names.h"
#include "support/own_process.h"
#include "support/test_support.h"

namespace {

using test_support::inheritable_descriptors;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::temp_dir;

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report::set_program_name("daemon");
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
    // As the supervisor runs: HUP and TERM ignored, all three watched.
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    open_event_loop(&state_);
    ASSERT_GE(state_.loop.epoll_fd, 0);
    output_ = dir_ / "out";
    state_.options.output_file = output_.c_str();
    ASSERT_EQ(output_file_start(state_.relay, state_.options), 0);
    ASSERT_GE(state_.relay.file.writer.fd, 0);
    state_.options.supervise = true;
    state_.supervisor_pid = getpid();
  }
  void TearDown() override {
    if (state_.child.pid > 0) kill(state_.child.pid, SIGKILL);
    event_loop_close(&state_.loop);
    output_file_close(state_.relay);
    for (output_pipe& pipe : state_.relay.pipes) close_if_open(pipe.fd);
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
  }

  // Starts the script under "sh -c" and returns without waiting for it. The argument array is a
  // member because command_argv still points at it after this function returns; it holds the
  // script pointer itself, so the caller's string must stay alive as well.
  void start_script(const char* script) {
    argv_[0] = const_cast<char*>("sh");
    argv_[1] = const_cast<char*>("-c");
    argv_[2] = const_cast<char*>(script);
    argv_[3] = nullptr;
    state_.options.command_argv = argv_;
    state_.options.title = "sh";
    start_child(&state_, &failure_);
  }

  // One child from start to its end, as the supervision does it.
  void run_child(const char* script) {
    start_script(script);
    ASSERT_GT(state_.child.pid, 0);
    EXPECT_EQ(state_.child.write_end, -1);  // only the child writes
    daemon_eventloop(&state_);
    EXPECT_EQ(state_.child.output, nullptr) << "the ended child's pipe is no longer its";
    // The loop returns at the child's end, which can come before the end of the pipe. After this
    // call the output file is complete and can be compared as a whole.
    wait_for_output_end(&state_);
  }

  temp_dir dir_;
  std::string output_;
  daemon_state state_;
  char* argv_[4] = {};
  start_report failure_;
  sigset_t saved_mask_;
};

// The order "out", "err", "tail" holds because both streams go through one pipe. "tail" has no
// newline, so the relay must also pass on an unfinished last line.
TEST_F(SupervisorTest, ChildOutputIsRelayedAndTheEndIsSeen) {
  run_child("echo out; echo err >&2; printf tail; exit 3");
  EXPECT_EQ(state_.run, run_state::no_child);
  EXPECT_EQ(state_.child.pid, -1);
  EXPECT_EQ(read_file(output_), "out\nerr\ntail");
  EXPECT_EQ(relay_open_pipes(state_.relay), 0);
}

// The end of the child and the end of its pipe are two events. The background subshell inherits
// the pipe, so the loop must return at the first event with one pipe still open, and
// wait_for_output_end must last until the second.
TEST_F(SupervisorTest, TheChildsEndIsSeenWhileALeftOverHoldsItsPipe) {
  // The left-over writes only once the supervisor knows the child ended.
  std::string go = dir_ / "go";
  std::string script = "(while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo late) & echo early";
  start_script(script.c_str());
  daemon_eventloop(&state_);
  EXPECT_EQ(state_.run, run_state::no_child);
  EXPECT_EQ(read_file(output_), "early\n") << "what the pipe held at the end";
  EXPECT_EQ(relay_open_pipes(state_.relay), 1);
  test_support::write_file(go, "");
  wait_for_output_end(&state_);
  EXPECT_EQ(read_file(output_), "early\nlate\n");
  EXPECT_EQ(relay_open_pipes(state_.relay), 0);
}

TEST_F(SupervisorTest, OutputMaskChoosesTheStreams) {
  struct test_case {
    int mask;
    const char* expected;
  };
  // An uncaptured stream goes where ours goes: /dev/null for the run.
  int saved_out = dup(1);
  int saved_err = dup(2);
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  for (const test_case& c : {test_case{1, "out\n"}, test_case{2, "err\n"}, test_case{0, ""},
                             test_case{3, "out\nerr\n"}}) {
    ASSERT_EQ(ftruncate(state_.relay.file.writer.fd, 0), 0);
    state_.options.output_mask = c.mask;
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    run_child("echo out; echo err >&2");
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    EXPECT_EQ(read_file(output_), c.expected) << "mask " << c.mask;
  }
  close(null_fd);
  close(saved_out);
  close(saved_err);
}

TEST_F(SupervisorTest, CommandStartsWithCleanSignalsAndDescriptors) {
  // Taken before the child starts, as the set to compare with. 1 and 2 are added because the child
  // gets the pipe there, whatever this process has open.
  std::set<int> expected = inheritable_descriptors();
  expected.insert({1, 2});
  run_child(
      "grep -E '^Sig(Blk|Ign):' /proc/self/status; "
      "for fd in /proc/self/fd/*; do echo fd ${fd##*/}; done");
  std::string report = read_file(output_);
  // This process blocks HUP, TERM and CHLD for its loop and ignores HUP and
  // TERM; the command must have none of that.
  EXPECT_NE(report.find("SigBlk:\t0000000000000000\n"), std::string::npos) << report;
  EXPECT_NE(report.find("SigIgn:\t0000000000000000\n"), std::string::npos) << report;
  std::set<int> seen;
  size_t at = 0;
  // Reads the number behind each "fd " tag, so "fd 12" gives 12. Moving on by the tag's three
  // characters keeps the search from finding the same tag again.
  while ((at = report.find("fd ", at)) != std::string::npos) {
    seen.insert(std::atoi(report.c_str() + at + 3));
    at += 3;
  }
  // The shell's glob opens one more descriptor for the directory it lists.
  std::set<int> extra;
  for (int fd : seen) {
    if (expected.count(fd) == 0) extra.insert(fd);
  }
  // More than one extra means that the command inherited descriptors of the supervision, such as
  // the epoll or the output file's.
  EXPECT_LE(extra.size(), 1u) << report;
  // The opposite check: closing too much before the exec fails here.
  for (int fd : expected) EXPECT_EQ(seen.count(fd), 1u) << "descriptor " << fd << "\n" << report;
}

TEST_F(SupervisorTest, SigtermIsForwardedAndStopsRestarting) {
  state_.restart.enabled = true;
  argv_[0] = const_cast<char*>("sleep");
  argv_[1] = const_cast<char*>("60");
  argv_[2] = nullptr;
  state_.options.command_argv = argv_;
  state_.options.title = "sleep";
  start_child(&state_, &failure_);
  ASSERT_GT(state_.child.pid, 0);
  // Copied now, because the state's pid is -1 by the time the loop returns.
  pid_t child = state_.child.pid;
  // Linux keeps a blocked signal pending even when it is ignored, so sending it before the loop
  // runs does not lose it.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // ignored, blocked: waits for the loop
  daemon_eventloop(&state_);
  EXPECT_EQ(state_.run, run_state::no_child);
  EXPECT_FALSE(state_.restart.enabled);
  EXPECT_EQ(state_.child.pid, -1);
  // Signal 0 still succeeds on a zombie, so the failure shows that the child was waited for and
  // did not merely die.
  EXPECT_EQ(kill(child, 0), -1);  // reaped
}

TEST_F(SupervisorTest, StopTimeoutKillsAChildThatIgnoresSigterm) {
  state_.options.stop_timeout_secs = 1;
  std::string ready = dir_ / "ready";
  std::string script = "trap '' TERM; touch '" + ready + "'; while :; do sleep 0.05; done";
  start_script(script.c_str());
  // The script creates this file after its trap is set. Without the wait, SIGTERM could reach the
  // shell first and end it early, and the timeout would go untested.
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::path_exists(ready); }, 10000));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // ignored, blocked: waits for the loop
  auto start = std::chrono::steady_clock::now();
  daemon_eventloop(&state_);
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(state_.run, run_state::no_child);
  EXPECT_TRUE(state_.stop_requested);
  EXPECT_GE(waited, 0.9) << "killed before its time";
  EXPECT_LT(waited, 5.0);
}

// The delay chosen after each end, from how long the child ran.
struct back_off_case {
  const char* name;
  // The first delay, and the one used again after a run longer than the maximum.
  int base;
  int most;                  // --restart-max-delay, 0: none
  std::vector<double> runs;  // seconds each child ran
  std::vector<int> delays;   // the delay after each
};

// Needs none of the process fixture: the delay is computed from the options, the policy and a run
// time.
class BackOffTest : public ::testing::TestWithParam<back_off_case> {};

// One restart_policy serves the whole case, since the next delay depends on the one before. With
// base 1 and maximum 4, two quick ends give 1 and 2, a run of 4.5 seconds goes back to 1, and two
// more quick ends give 2 and 4.
TEST_P(BackOffTest, DoublesAfterQuickEndsUpToTheMaximum) {
  daemon_options options;
  options.restart_delay_secs = GetParam().base;
  options.restart_max_delay_secs = GetParam().most;
  restart_policy restart;
  std::vector<int> delays;
  for (double ran : GetParam().runs) {
    // The run time is passed in nanoseconds: 0.5 seconds becomes 500000000.
    choose_restart_delay(options, &restart, static_cast<int64_t>(ran * 1e9));
    delays.push_back(restart.next_delay_secs);
  }
  EXPECT_EQ(delays, GetParam().delays);
}

// Runs and delays pair up by position. With base 2 and maximum 7 the delays are 2 and 4, then 8 is
// cut to 7. In the last row, doubling 1 << 30 gives 2^31, one more than INT_MAX, so the cap must
// apply without the sum overflowing an int.
const back_off_case BACK_OFFS[] = {
    {"WithoutMaximumAlwaysTheDelay", 3, 0, {0, 0, 100, 0}, {3, 3, 3, 3}},
    {"DoublesToTheCap", 1, 4, {0, 0.5, 1, 2, 3}, {1, 2, 4, 4, 4}},
    {"ALongRunStartsAgain", 1, 4, {0, 0, 4.5, 0, 0}, {1, 2, 1, 2, 4}},
    {"ARunOfExactlyTheMaximumIsQuick", 1, 8, {0, 7.9, 8.5}, {1, 2, 1}},
    {"CapBetweenPowersOfTwo", 2, 7, {0, 0, 0, 0}, {2, 4, 7, 7}},
    {"MaximumBelowTheDelayKeepsTheDelay", 5, 2, {0, 0, 0}, {5, 5, 5}},
    {"LargestValuesDoNotOverflow", 1 << 30, INT_MAX, {0, 0, 0}, {1 << 30, INT_MAX, INT_MAX}},
};

INSTANTIATE_TEST_SUITE_P(Runs, BackOffTest, ::testing::ValuesIn(BACK_OFFS),
                         test_support::case_name());

// A fatal report inside the loop: the child ends (after the stop timeout
// if it will not), its pidfiles go, the status is the report's.
struct fatal_case {
  const char* name;
  int stop_timeout;
  // Pasted into the script with its quotes: 'exit 0' ends the shell on SIGTERM, while '' makes it
  // ignore the signal.
  const char* trap;  // the child's answer to SIGTERM
  double at_least;   // seconds the end takes
};

// The shell creates the file before echo fills it, so existence is not enough. The closing newline
// shows that the whole id is there.
bool child_wrote(const std::string& path) {
  std::string text = test_support::read_if_exists(path);
  return !text.empty() && text.back() == '\n';
}

class SupervisorFatalTest : public SupervisorTest,
                            public ::testing::WithParamInterface<fatal_case> {};

TEST_P(SupervisorFatalTest, EndsTheChildAndRemovesThePidfiles) {
  const fatal_case& c = GetParam();
  std::string child_pidfile = dir_ / "c.pid";
  std::string supervisor_pidfile = dir_ / "s.pid";
  std::string child_id = dir_ / "child";
  // Ten seconds at most, so that a child left running cannot hang the test.
  std::string script = std::string("trap ") + c.trap + " TERM; echo $$ > '" + child_id +
                       "'; i=0; while [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done";
  state_.options.stop_timeout_secs = c.stop_timeout;
  auto start = std::chrono::steady_clock::now();
  // The block runs in a forked process, so its changes to state_ are not visible here. Status 1 is
  // the fatal report's; 100, 101 and 102 tell which step went wrong instead. The script sets its
  // trap before writing its id, so once the id is there the child answers SIGTERM as the case
  // wants.
  EXPECT_EXIT(
      {
        pid_t other = 0;
        state_.pidfiles.child = pidfile_open(child_pidfile.c_str(), 0600, &other);
        state_.pidfiles.supervisor = pidfile_open(supervisor_pidfile.c_str(), 0600, &other);
        if (state_.pidfiles.child == nullptr || state_.pidfiles.supervisor == nullptr)
          std::_Exit(100);
        state_.supervisor_pid = getpid();  // this process, forked for the death test
        end_child_on_fatal_error(&state_);
        start_script(script.c_str());
        if (!test_support::wait_until([&] { return child_wrote(child_id); }, 10000))
          std::_Exit(101);
        // The loop's own descriptor goes: its next wait fails.
        close(state_.loop.epoll_fd);
        daemon_eventloop(&state_);
        std::_Exit(102);
      },
      ::testing::ExitedWithCode(1), "^daemon: epoll_wait: Bad file descriptor\n$");
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, c.at_least);
  EXPECT_LT(took, c.at_least + 5.0);
  EXPECT_FALSE(test_support::path_exists(child_pidfile));
  EXPECT_FALSE(test_support::path_exists(supervisor_pidfile));
  pid_t child = static_cast<pid_t>(std::atol(test_support::read_if_exists(child_id).c_str()));
  // A missing file gives 0 here, and the kill at the end would then hit the test's own process
  // group.
  ASSERT_GT(child, 0);
  // The child is not this process's own to reap, so its id may last a moment after its death;
  // hence a wait and not a single check.
  EXPECT_TRUE(test_support::wait_until([&] { return kill(child, 0) == -1; }, 2000))
      << "the child outlived its supervisor";
  kill(child, SIGKILL);
}

const fatal_case FATAL_CASES[] = {
    {"ChildEndsOnSigterm", 0, "'exit 0'", 0.0},
    {"ChildIgnoringSigtermIsKilledAfterTheStopTimeout", 1, "''", 1.0},
};

INSTANTIATE_TEST_SUITE_P(Children, SupervisorFatalTest, ::testing::ValuesIn(FATAL_CASES),
                         test_support::case_name());

TEST_F(SupervisorTest, ReopenFollowsThePathOnlyWithSighupOption) {
  ASSERT_EQ(write(state_.relay.file.writer.fd, "a", 1), 1);
  ASSERT_EQ(rename(output_.c_str(), (dir_ / "out.1").c_str()), 0);

  state_.options.reopen_on_sighup = false;
  reopen_output_file(state_.options, state_.relay);
  ASSERT_EQ(write(state_.relay.file.writer.fd, "b", 1), 1);
  EXPECT_FALSE(test_support::path_exists(output_));

  state_.options.reopen_on_sighup = true;
  reopen_output_file(state_.options, state_.relay);
  ASSERT_GE(state_.relay.file.writer.fd, 0);
  ASSERT_EQ(write(state_.relay.file.writer.fd, "c", 1), 1);
  EXPECT_EQ(read_file(dir_ / "out.1"), "ab");
  EXPECT_EQ(read_file(output_), "c");
  struct stat st;
  ASSERT_EQ(stat(output_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl(state_.relay.file.writer.fd, F_GETFD) & FD_CLOEXEC, 0);
}

// What a reopen finds under the file's name, put there after the file in
// use was moved away, the error it is refused with, and the way it is
// cleared again.
struct refused_reopen_case {
  const char* name;
  const char* put_there;  // sh commands in the test's directory
  const char* error;
  const char* cleared;
  bool needs_root;  // to give a file to another user
};

const refused_reopen_case REFUSED_REOPENS[] = {
    {"DirectoryInTheWay", "mkdir out", "Is a directory", "rmdir out", false},
    {"LinkToAFile", "echo kept > victim && ln -s victim out", "Too many levels of symbolic links",
     "rm out", false},
    {"LinkToAMissingName", "ln -s made-by-the-link out", "Too many levels of symbolic links",
     "rm out", false},
    {"FileWithASecondName", "echo kept > victim && ln victim out",
     "File belongs to another user or has other links", "rm out", false},
    {"FifoWithoutReader", "mkfifo out", "No such device or address", "rm out", false},
    {"AnotherUsersFile", "echo theirs > out && chown nobody out",
     "File belongs to another user or has other links", "rm out", true},
};

class SupervisorReopenTest : public SupervisorTest,
                             public ::testing::WithParamInterface<refused_reopen_case> {
 protected:
  void sh(const char* commands) {
    std::string line = "cd " + test_support::shell_quoted(dir_.path()) + " && " + commands;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
};

TEST_P(SupervisorReopenTest, IsReportedKeepsTheFileLeavesTheRestAndIsTriedAgain) {
  const refused_reopen_case& refused = GetParam();
  if (refused.needs_root && (!test_support::running_as_root() || getpwnam("nobody") == nullptr))
    GTEST_SKIP() << "giving a file away needs root and a user nobody";
  state_.options.reopen_on_sighup = true;
  int old_fd = state_.relay.file.writer.fd;
  ASSERT_EQ(rename(output_.c_str(), (dir_ / "out.1").c_str()), 0);
  sh(refused.put_there);
  std::string victim_before = test_support::read_if_exists(dir_ / "victim");
  ::testing::internal::CaptureStderr();
  reopen_output_file(state_.options, state_.relay);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "daemon: " + output_ + ": open: " + refused.error + "\n");
  EXPECT_EQ(state_.relay.file.writer.fd, old_fd) << "the file in use stays";
  EXPECT_EQ(test_support::read_if_exists(dir_ / "victim"), victim_before);
  EXPECT_FALSE(test_support::path_exists(dir_ / "made-by-the-link"));
  sh(refused.cleared);
  reopen_output_file(state_.options, state_.relay);
  EXPECT_NE(state_.relay.file.writer.fd, old_fd) << "the next hang-up opens it";
  ASSERT_EQ(write(state_.relay.file.writer.fd, "new\n", 4), 4);
  EXPECT_EQ(read_file(output_), "new\n");
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisorReopenTest, ::testing::ValuesIn(REFUSED_REOPENS),
                         test_support::case_name());

// -c comes after the start: a relative name is opened again in the
// directory it was first opened in, whatever the working directory is now.
TEST_F(SupervisorTest, ReopenOfARelativeNameStaysInItsDirectory) {
  output_file_close(state_.relay);
  temp_dir elsewhere;
  struct back_home {
    int fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ~back_home() {
      if (fchdir(fd) != 0) std::abort();
      close(fd);
    }
  } home;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  state_.options.output_file = "rel";
  ASSERT_EQ(output_file_start(state_.relay, state_.options), 0);
  ASSERT_EQ(chdir(elsewhere.path().c_str()), 0);
  ASSERT_EQ(rename((dir_ / "rel").c_str(), (dir_ / "rel.old").c_str()), 0);
  state_.options.reopen_on_sighup = true;
  reopen_output_file(state_.options, state_.relay);
  EXPECT_TRUE(test_support::path_exists(dir_ / "rel"));
  EXPECT_TRUE(test_support::list_directory(elsewhere.path()).empty());
}

}  // namespace
