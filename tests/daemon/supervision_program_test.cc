// The built supervisor at work: restarts, SIGTERM and SIGHUP, the output
// mask, the relay of the child's output, and the state each child starts in.
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::count_of;
using test_support::DaemonProgramTest;
using test_support::file_contains;
using test_support::list_directory;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using test_support::wait_exit;
using test_support::wait_until;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int LONG = 15000;  // ms: generous waits for what must happen

using DaemonRestart = DaemonProgramTest;

TEST_F(DaemonRestart, EmptiesTheChildPidfileAndWritesEachNewId) {
  // Each child records its own id and what the pidfile held when it ran.
  std::string script = "echo \"$$ $(cat '" + path("c.pid") + "')\"";
  ASSERT_EQ(start({"-r", "-p", path("c.pid"), "-P", path("s.pid"), "-o", path("out"), "sh", "-c",
                   script}),
            0)
      << stderr_text();
  supervisor = test_support::wait_for_pid(path("s.pid"));
  ASSERT_EQ(supervisor, detached);

  // Watch the child pidfile until three children have run.
  std::vector<std::string> seen;
  ASSERT_TRUE(wait_until(
      [&] {
        std::string now = read_if_exists(path("c.pid"));
        if (seen.empty() || seen.back() != now) seen.push_back(now);
        return count_of(read_if_exists(path("out")), "\n") >= 3;
      },
      LONG))
      << read_if_exists(path("out"));

  std::istringstream lines(read_if_exists(path("out")));
  std::set<pid_t> ids;
  pid_t first = 0;  // in start order: ids may wrap around, so not the smallest
  long id;
  long in_file;
  for (int i = 0; i < 3 && lines >> id >> in_file; ++i) {
    EXPECT_EQ(id, in_file) << "child " << i << " found another id in its pidfile";
    ids.insert(static_cast<pid_t>(id));
    if (i == 0) first = static_cast<pid_t>(id);
  }
  EXPECT_EQ(ids.size(), 3u) << "each start is a new process";
  EXPECT_FALSE(ids.count(supervisor));
  EXPECT_THAT(seen, Contains("")) << "never emptied between children";
  for (const auto& text : seen)
    EXPECT_TRUE(text.empty() || (text.back() == '\n' && text.find('\n') == text.size() - 1))
        << "pidfile held '" << text << "'";

  // Still the same supervisor, and its title follows the new children.
  EXPECT_EQ(read_if_exists(path("s.pid")), std::to_string(supervisor) + "\n");
  std::string title = read_if_exists("/proc/" + std::to_string(supervisor) + "/cmdline");
  EXPECT_EQ(title.rfind("daemon: sh[", 0), 0u) << title;
  EXPECT_EQ(title.find("[" + std::to_string(first) + "]"), std::string::npos) << title;

  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("out"));
}

using DaemonTerm = DaemonProgramTest;

TEST_F(DaemonTerm, DuringTheChildEndsAfterItsOutputWithoutRestart) {
  start_supervised({"-r", "-o", path("out"), "sh", "-c",
                    "trap 'echo term; exit 0' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "ready\n"); }, LONG));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  // The child's last words were relayed before the end, and nothing restarted.
  EXPECT_EQ(read_if_exists(path("out")), "ready\nterm\n");
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("out"));
}

TEST_F(DaemonTerm, AChildAtDefaultDispositionDies) {
  start_supervised({"-R", "1", "sleep", "30"});
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  EXPECT_FALSE(test_support::process_alive(child));
  EXPECT_THAT(list_directory(dir.path()), IsEmpty());
}

// A supervisor killed outright takes its child with it: a new supervisor
// must not start a second copy beside one nobody supervises.
TEST_F(DaemonTerm, SupervisorKilledOutrightEndsTheChild) {
  start_supervised({"-r", "sleep", "30"});
  ASSERT_TRUE(wait_until([&] {
    return test_support::proc_words(child, "cmdline") == std::vector<std::string>{"sleep", "30"};
  })) << "the child runs the command";
  ASSERT_EQ(kill(supervisor, SIGKILL), 0);
  EXPECT_EQ(wait_exit(supervisor), 128 + SIGKILL);
  // The child comes to this process, its reaper, when it ends.
  EXPECT_EQ(wait_exit(child, 1000), 128 + SIGTERM);
}

TEST_F(DaemonTerm, SecondOneIsNotForwardedAndTheSupervisorWaits) {
  start_supervised({"-r", "-o", path("out"), "sh", "-c",
                    "trap 'echo term' TERM; echo ready; "
                    "while [ ! -e go ]; do sleep 0.05; done; echo bye"});
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "ready\n"); }, LONG));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "term\n"); }, LONG));
  EXPECT_TRUE(test_support::process_alive(supervisor)) << "did not wait for the child";
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  usleep(300 * 1000);  // room for a wrongly forwarded signal to arrive
  test_support::write_file(path("go"), "");
  EXPECT_EQ(wait_exit(supervisor), 0);
  EXPECT_EQ(read_if_exists(path("out")), "ready\nterm\nbye\n");
}

TEST_F(DaemonTerm, DuringTheDelayEndsAtOnce) {
  // The delay is far longer than the wait below: only an end without
  // waiting it out passes.
  ASSERT_EQ(start({"-R", "600", "-p", path("c.pid"), "-P", path("s.pid"), "-o", path("out"), "sh",
                   "-c", "echo run"}),
            0)
      << stderr_text();
  supervisor = test_support::wait_for_pid(path("s.pid"));
  ASSERT_GT(supervisor, 0);
  // The child ran and its pidfile was emptied: the supervisor is in the delay.
  ASSERT_TRUE(wait_until(
      [&] {
        return read_if_exists(path("out")) == "run\n" && test_support::path_exists(path("c.pid")) &&
               read_if_exists(path("c.pid")).empty();
      },
      LONG));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor, LONG), 0);
  EXPECT_EQ(read_if_exists(path("out")), "run\n");
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("out"));
}

// SIGHUP: a child that prints "lineN" when the file pingN appears.
class DaemonHangup : public DaemonProgramTest {
 protected:
  const std::string SCRIPT =
      "trap 'echo hup-seen' HUP; i=0; while [ ! -e stop ]; do "
      "if [ -e ping$i ]; then echo line$i; i=$((i+1)); fi; sleep 0.02; done";

  void ping(int n) { test_support::write_file(path("ping" + std::to_string(n)), ""); }

  // True once no descriptor of the supervisor names `file`.
  bool supervisor_lets_go_of(const std::string& file) {
    return !test_support::holds_path(supervisor, file);
  }

  void stop_and_expect_end() {
    test_support::write_file(path("stop"), "");
    EXPECT_EQ(wait_exit(supervisor), 0);
  }
};

TEST_F(DaemonHangup, WithReopenWritesToTheFileUnderTheSamePath) {
  start_supervised({"-H", "-o", path("out"), "sh", "-c", SCRIPT});
  ping(0);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "line0\n"); }, LONG));
  ASSERT_EQ(rename(path("out").c_str(), path("out.old").c_str()), 0);
  ASSERT_EQ(kill(supervisor, SIGHUP), 0);
  ASSERT_TRUE(wait_until([&] { return supervisor_lets_go_of(path("out.old")); }, LONG));
  ping(1);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "line1\n"); }, LONG));
  struct stat status;
  ASSERT_EQ(stat(path("out").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  stop_and_expect_end();
  EXPECT_EQ(read_if_exists(path("out.old")), "line0\n");
  EXPECT_EQ(read_if_exists(path("out")), "line1\n") << "the child saw the hang-up";
}

TEST_F(DaemonHangup, WithoutReopenChangesNothing) {
  start_supervised({"-o", path("out"), "sh", "-c", SCRIPT});
  ping(0);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "line0\n"); }, LONG));
  ASSERT_EQ(rename(path("out").c_str(), path("out.old").c_str()), 0);
  ASSERT_EQ(kill(supervisor, SIGHUP), 0);
  ping(1);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out.old"), "line1\n"); }, LONG));
  stop_and_expect_end();
  EXPECT_FALSE(test_support::path_exists(path("out")));
  EXPECT_EQ(read_if_exists(path("out.old")), "line0\nline1\n");
  EXPECT_EQ(stdout_text(), "");
}

TEST_F(DaemonHangup, FailedReopenIsReportedKeepsTheFileAndIsTriedAgain) {
  ASSERT_EQ(mkdir(path("logs").c_str(), 0700), 0);
  std::string out = path("logs") + "/out";
  start_supervised({"-H", "-o", out, "sh", "-c", SCRIPT});
  ping(0);
  ASSERT_TRUE(wait_until([&] { return file_contains(out, "line0\n"); }, LONG));
  ASSERT_EQ(rename(out.c_str(), path("out.kept").c_str()), 0);
  ASSERT_EQ(mkdir(out.c_str(), 0700), 0);  // in the way of the new file
  ASSERT_EQ(kill(supervisor, SIGHUP), 0);
  ASSERT_TRUE(wait_until([&] { return stderr_text().find("open") != std::string::npos; }, LONG));
  EXPECT_EQ(stderr_text(), "daemon: " + out + ": open: Is a directory\n");
  ping(1);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out.kept"), "line1\n"); }, LONG))
      << "the old file is written on";
  EXPECT_EQ(stdout_text(), "") << "never another destination";

  // The way is clear: the next hang-up opens the file again.
  ASSERT_EQ(rmdir(out.c_str()), 0);
  ASSERT_EQ(kill(supervisor, SIGHUP), 0);
  ASSERT_TRUE(wait_until([&] { return test_support::path_exists(out); }, LONG));
  ping(2);
  ASSERT_TRUE(wait_until([&] { return file_contains(out, "line2\n"); }, LONG));
  stop_and_expect_end();
  EXPECT_EQ(read_if_exists(path("out.kept")), "line0\nline1\n");
  EXPECT_EQ(read_if_exists(out), "line2\n");
  EXPECT_EQ(stdout_text(), "");
}

// chattr +i on the output file: its writes and the reopen on SIGHUP fail;
// each is reported once, naming the file, and the file stays in use.
TEST_F(DaemonHangup, AnImmutableFileIsReportedOnceAndStaysInUse) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "chattr +i needs root";
  start_supervised({"-H", "-o", path("out"), "sh", "-c", SCRIPT});
  ping(0);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "line0\n"); }, LONG));
  std::string chattr = "chattr +i " + path("out") + " 2>/dev/null";
  if (std::system(chattr.c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  struct mutable_again {
    std::string file;
    ~mutable_again() { (void)std::system(("chattr -i " + file).c_str()); }
  } undo{path("out")};
  ping(1);
  ASSERT_TRUE(wait_until([&] { return stderr_text().find("write") != std::string::npos; }, LONG));
  ASSERT_EQ(kill(supervisor, SIGHUP), 0);
  ASSERT_TRUE(wait_until([&] { return stderr_text().find("open") != std::string::npos; }, LONG));
  ping(2);
  usleep(200 * 1000);  // line2 is lost too
  ASSERT_EQ(std::system(("chattr -i " + path("out")).c_str()), 0);
  ping(3);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "line3\n"); }, LONG));
  stop_and_expect_end();
  EXPECT_EQ(read_if_exists(path("out")), "line0\nline3\n");
  EXPECT_EQ(stderr_text(),
            "daemon: " + path("out") +
                ": write: Operation not permitted; lines are lost until it works again\n"
                "daemon: " +
                path("out") +
                ": open: Operation not permitted\n"
                "daemon: " +
                path("out") + ": 2 lines lost\n");
  EXPECT_EQ(stdout_text(), "");
}

// -m: which of the child's streams go into the pipe; the others stay with
// the supervisor's own (the null device with -f).
struct mask_case {
  const char* name;
  std::vector<std::string> options;
  std::string file;
  std::string out;
  std::string err;
};

const mask_case MASKS[] = {
    {"Both", {}, "to-out\nto-err\n", "", ""},
    {"Three", {"-m", "3"}, "to-out\nto-err\n", "", ""},
    {"OutOnly", {"-m", "1"}, "to-out\n", "", "to-err\n"},
    {"ErrOnly", {"--output-mask=2"}, "to-err\n", "to-out\n", ""},
    {"TrailingCharactersIgnored", {"-m", "2x"}, "to-err\n", "to-out\n", ""},
    {"Neither", {"--output-mask", "0"}, "", "to-out\n", "to-err\n"},
    {"OutOnlyClosedFds", {"-m", "1", "-f"}, "to-out\n", "", ""},
    {"ErrOnlyClosedFds", {"-f", "-m", "2"}, "to-err\n", "", ""},
};

class DaemonMask : public DaemonProgramTest, public ::testing::WithParamInterface<mask_case> {};

TEST_P(DaemonMask, SplitsTheStreams) {
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"-o", path("out"), "sh", "-c", "echo to-out; echo to-err >&2"});
  ASSERT_EQ(start(args), 0) << stderr_text();
  ASSERT_GT(detached, 0);
  EXPECT_EQ(wait_exit(detached), 0);
  EXPECT_EQ(read_if_exists(path("out")), GetParam().file);
  EXPECT_EQ(stdout_text(), GetParam().out);
  EXPECT_EQ(stderr_text(), GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonMask, ::testing::ValuesIn(MASKS), test_support::case_name());

// What the child prints and where it arrives, the supervisor ending after it.
struct relay_case {
  const char* name;
  std::vector<std::string> options;
  std::string printed;  // written by the child with one write
  std::string file;     // expected in the output file ("" also: none)
  std::string out;      // expected on the supervisor's standard output
};

const std::string LONG_LINE = std::string(10000, 'x') + "\n";
const std::string FULL_PIECE = std::string(4094, 'y') + "\n";

const relay_case RELAYS[] = {
    {"LinesOfOneWriteToFile", {"-o", "@out"}, "a\nb\nc\n", "a\nb\nc\n", ""},
    {"LastLineWithoutNewline", {"-o", "@out"}, "one\ntwo", "one\ntwo", ""},
    {"LongLineWholeInFile", {"-o", "@out"}, LONG_LINE, LONG_LINE, ""},
    {"FullBufferLine", {"-o", "@out"}, FULL_PIECE + "z\n", FULL_PIECE + "z\n", ""},
    {"ZeroByteWholeInFile", {"-o", "@out"}, std::string("a\0b\n", 4), std::string("a\0b\n", 4), ""},
    {"ToStandardOutput", {"-P", "@s.pid"}, "a\nb\nc\n", "", "a\nb\nc\n"},
    {"LongLineToStandardOutput", {"-P", "@s.pid"}, LONG_LINE, "", LONG_LINE},
    {"LastLineWithoutNewlineToStandardOutput", {"-P", "@s.pid"}, "one\ntwo", "", "one\ntwo"},
    // Cut at the zero byte, as syslog's line is, the line still ends.
    {"ZeroByteCutOnStandardOutput",
     {"-P", "@s.pid"},
     std::string("a\0b\nnext\n", 9),
     "",
     "a\nnext\n"},
    {"ZeroByteCutFromPrintf",
     {"-P", "@s.pid"},
     std::string("abc\0def\nxyz\n", 12),
     "",
     "abc\nxyz\n"},
    {"ClosedFdsDropsIt", {"-f", "-P", "@s.pid"}, "dropped\n", "", ""},
};

class DaemonRelay : public DaemonProgramTest, public ::testing::WithParamInterface<relay_case> {};

TEST_P(DaemonRelay, DeliversLinesWhole) {
  const relay_case& relay = GetParam();
  test_support::write_file(path("printed"), relay.printed);
  std::vector<std::string> args;
  for (const auto& option : relay.options)
    args.push_back(option[0] == '@' ? path(option.substr(1)) : option);
  args.insert(args.end(), {"cat", path("printed")});
  ASSERT_EQ(start(args), 0) << stderr_text();
  ASSERT_GT(detached, 0);
  EXPECT_EQ(wait_exit(detached), 0);
  EXPECT_EQ(read_if_exists(path("out")), relay.file);
  EXPECT_EQ(stdout_text(), relay.out);
  EXPECT_EQ(stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonRelay, ::testing::ValuesIn(RELAYS),
                         test_support::case_name());

using DaemonOutput = DaemonProgramTest;

TEST_F(DaemonOutput, BurstArrivesWhileTheChildStaysQuiet) {
  // Far more than one buffer, written at once, then silence: every line must
  // arrive while the child still runs.
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "line " + std::to_string(i) + " of the burst\n";
  test_support::write_file(path("burst"), burst);
  start_supervised({"-o", path("out"), "sh", "-c", "cat burst; exec sleep 30"});
  EXPECT_TRUE(wait_until([&] { return read_if_exists(path("out")) == burst; }, LONG))
      << read_if_exists(path("out")).size() << " of " << burst.size() << " bytes arrived";
  EXPECT_TRUE(test_support::process_alive(child));
}

TEST_F(DaemonOutput, DrainWaitsForEveryHolderOfThePipe) {
  // The command ends at once, its background process writes later: the
  // supervisor ends only after that process closed the pipe.
  ASSERT_EQ(start({"-o", path("out"), "sh", "-c", "(sleep 1; echo late) & echo early"}), 0)
      << stderr_text();
  EXPECT_EQ(wait_exit(detached, LONG), 0);
  EXPECT_EQ(read_if_exists(path("out")), "early\nlate\n");
}

TEST_F(DaemonOutput, ChangeDirOpensARelativeOutputFileFromTheStartDirectory) {
  ASSERT_EQ(start({"-c", "-o", "out", "pwd"}), 0) << stderr_text();
  EXPECT_EQ(wait_exit(detached), 0);
  EXPECT_EQ(read_if_exists(path("out")), "/\n");
}

TEST_F(DaemonOutput, ACommandThatFailsAfterItsFirstStartReportsThroughTheRelay) {
  // It runs once and removes itself: every restart after that cannot run
  // it, is reported in the output and is tried again.
  std::string command = path("once");
  test_support::write_file(command, "#!/bin/sh\nrm -f \"$0\"\n", 0755);
  ASSERT_EQ(start({"-r", "-o", path("out"), command, "arg"}), 0) << stderr_text();
  std::string failed = "daemon: " + command + ": No such file or directory\n";
  EXPECT_TRUE(test_support::wait_until(
      [&] { return test_support::count_of(read_if_exists(path("out")), failed) >= 2; }, LONG));
  EXPECT_TRUE(test_support::process_alive(detached));
  ASSERT_EQ(kill(detached, SIGTERM), 0);
  EXPECT_EQ(wait_exit(detached), 0);
}

// The state the command starts in.
std::string mask_text(const std::vector<int>& signals) {
  unsigned long long bits = 0;
  for (int sig : signals) bits |= 1ULL << (sig - 1);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", bits);
  return text;
}

bool bit_set(const std::string& hex_mask, int sig) {
  return (std::stoull(hex_mask, nullptr, 16) >> (sig - 1)) & 1ULL;
}

int own_oom_score_adj() {
  return std::stoi(read_if_exists("/proc/self/oom_score_adj"));
}

// Lowering a score below zero takes CAP_SYS_RESOURCE, which even root may lack
// in a container.
bool may_lower_oom_score() {
  std::string effective = test_support::proc_status_field(getpid(), "CapEff");
  return !effective.empty() && bit_set(effective, CAP_SYS_RESOURCE + 1);
}

bool is_sleep_call(long number) {
#ifdef SYS_nanosleep
  if (number == SYS_nanosleep) return true;
#endif
  return number == SYS_clock_nanosleep;
}

// True once `pid` runs "sleep 30" and is blocked in its sleep: then its
// start-up (the loader, the locale) is over and has closed what it opened.
// A matching list of descriptors proves nothing: it also matches just
// before the loader opens one.
bool sleeping_command(pid_t pid) {
  if (test_support::proc_words(pid, "cmdline") != std::vector<std::string>{"sleep", "30"})
    return false;
  std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = read_if_exists(proc + "/stat");
  std::size_t name_end = stat.rfind(") ");
  if (name_end == std::string::npos || stat.compare(name_end + 2, 1, "S") != 0) return false;
  // The call it is blocked in, or "running".
  std::istringstream call(read_if_exists(proc + "/syscall"));
  long number = -1;
  return call >> number && is_sleep_call(number);
}

struct start_state {
  const char* name;
  std::vector<int> blocked;  // signals blocked when daemon is started
  std::vector<int> extra;    // descriptors daemon is started with
  std::vector<std::string> options;
  std::vector<int> child_fds;
  bool err_in_pipe;
};

const start_state START_STATES[] = {
    {"Plain", {}, {}, {}, {0, 1, 2}, true},
    {"UserMaskAndDescriptors", {SIGUSR1, SIGINT}, {5, 9}, {}, {0, 1, 2, 5, 9}, true},
    {"OutputFileAndTermBlocked", {SIGTERM}, {}, {"-o", "@out", "-H"}, {0, 1, 2}, true},
    {"OutOnlyMask", {}, {7}, {"-m", "1", "-o", "@out"}, {0, 1, 2, 7}, false},
};

class DaemonChildStart : public DaemonProgramTest,
                         public ::testing::WithParamInterface<start_state> {};

TEST_P(DaemonChildStart, HasTheUsersStateAndNoneOfTheSupervisors) {
  const start_state& state = GetParam();
  test_support::spawn_options spawn;
  spawn.blocked_signals = state.blocked;
  spawn.extra_fds = state.extra;
  std::vector<std::string> args;
  for (const auto& option : state.options)
    args.push_back(option[0] == '@' ? path(option.substr(1)) : option);
  args.insert(args.end(), {"sleep", "30"});
  start_supervised(args, spawn);
  // Read once the command sleeps: not while the child still prepares, nor
  // while the command's own start-up holds a descriptor for a moment.
  ASSERT_TRUE(wait_until([&] { return sleeping_command(child); }, LONG))
      << test_support::read_if_exists("/proc/" + std::to_string(child) + "/syscall");

  EXPECT_EQ(test_support::proc_status_field(child, "SigBlk"), mask_text(state.blocked));
  std::string ignored = test_support::proc_status_field(child, "SigIgn");
  EXPECT_FALSE(bit_set(ignored, SIGHUP)) << ignored;
  EXPECT_FALSE(bit_set(ignored, SIGTERM)) << ignored;
  EXPECT_FALSE(bit_set(ignored, SIGCHLD)) << ignored;

  EXPECT_EQ(test_support::open_fds(child), state.child_fds);
  std::string out_pipe = test_support::fd_target(child, 1);
  EXPECT_EQ(out_pipe.rfind("pipe:", 0), 0u) << out_pipe;
  EXPECT_EQ(test_support::fd_target(child, 2), state.err_in_pipe ? out_pipe : stderr_path());
  EXPECT_EQ(test_support::fd_target(child, 0), "/dev/null");

  std::string supervisor_score =
      read_if_exists("/proc/" + std::to_string(supervisor) + "/oom_score_adj");
  EXPECT_EQ(std::stoi(read_if_exists("/proc/" + std::to_string(child) + "/oom_score_adj")),
            own_oom_score_adj());
  EXPECT_EQ(std::stoi(supervisor_score), may_lower_oom_score() ? -1000 : own_oom_score_adj());
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonChildStart, ::testing::ValuesIn(START_STATES),
                         test_support::case_name());

std::set<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::set<std::string> words;
  std::string word;
  while (in >> word) words.insert(word);
  return words;
}

using DaemonUser = DaemonProgramTest;

TEST_F(DaemonUser, UserSwitchTakesTheUsersIdsGroupsAndEnvironment) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "switching users needs root";
  passwd* entry = getpwnam("nobody");
  if (entry == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = entry->pw_uid;
  gid_t gid = entry->pw_gid;
  std::string home = entry->pw_dir;
  std::string shell = entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh";
  gid_t groups[256];
  int group_count = 256;
  ASSERT_GE(getgrouplist("nobody", gid, groups, &group_count), 0);
  std::set<std::string> expected_groups;
  for (int i = 0; i < group_count; ++i) expected_groups.insert(std::to_string(groups[i]));

  test_support::spawn_options spawn;
  spawn.env = {"USER=root", "HOME=/root", "SHELL=/bin/bash"};
  start_supervised({"-u", "nobody", "-o", path("out"), "sleep", "30"}, spawn);
  ASSERT_TRUE(wait_until([&] {
    return test_support::proc_words(child, "cmdline") == std::vector<std::string>{"sleep", "30"};
  }));
  std::string u = std::to_string(uid);
  std::string g = std::to_string(gid);
  // Real, effective, saved and file-system ids: no way back to root.
  EXPECT_EQ(test_support::proc_status_field(child, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
  EXPECT_EQ(test_support::proc_status_field(child, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
  EXPECT_EQ(words_of(test_support::proc_status_field(child, "Groups")), expected_groups);
  EXPECT_EQ(test_support::proc_status_field(child, "CapEff"), "0000000000000000");

  std::vector<std::string> environment = test_support::proc_words(child, "environ");
  EXPECT_THAT(environment, Contains("USER=nobody"));
  EXPECT_THAT(environment, Contains("HOME=" + home));
  EXPECT_THAT(environment, Contains("SHELL=" + shell));
  // The supervisor itself stays root.
  EXPECT_EQ(test_support::proc_status_field(supervisor, "Uid"), "0\t0\t0\t0");
  EXPECT_EQ(read_if_exists(path("c.pid")), std::to_string(child) + "\n");
}

}  // namespace
