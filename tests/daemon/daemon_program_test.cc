// The built supervisor from the outside: refusals of the command line and of
// the files it opens, detaching, the pidfiles and their locks, the title.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::expand;
using test_support::list_directory;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

const std::string USAGE =
    "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "              [--restart-max-delay secs] [--stop-timeout secs] [--timestamps]\n"
    "              [--output-max-size size] [--output-keep count]\n"
    "              [--foreground] [--stop-group]\n"
    "command arguments ...\n"
    "  --change-dir         -c         Change the current working directory to root\n"
    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
    "  --syslog             -S         Send output to syslog\n"
    "  --output-file        -o <file>  Append output of the child process to file\n"
    "  --output-mask        -m <mask>  What to send to syslog/file\n"
    "                                  1=stdout, 2=stderr, 3=both\n"
    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
    "  --restart-max-delay     <N>     Double the delay after quick ends, up to N sec\n"
    "  --stop-timeout          <N>     SIGKILL the child N sec after SIGTERM\n"
    "  --timestamps                    Start lines in file/stdout with the UTC time\n"
    "  --output-max-size       <size>  Rotate the output file at size (k, M, G)\n"
    "  --output-keep           <N>     Old output files kept when rotating (5)\n"
    "  --foreground                    Stay in the foreground, do not detach\n"
    "  --stop-group                    Signal the command's whole process group\n"
    "  --title              -t <title> Set the title of the supervisor process\n"
    "  --user               -u <user>  Drop privileges, run as given user\n"
    "  --syslog-priority    -s <prio>  Set syslog priority\n"
    "  --syslog-facility    -l <flty>  Set syslog facility\n"
    "  --syslog-tag         -T <tag>   Set syslog tag\n"
    "  --help               -h         Show this help\n"
    "  --version                       Show the version\n";

TEST(DaemonUsageText, HasTheDocumentedSizes) {
  // 450 bytes of synopsis in eight lines, 1717 of help in twenty-five.
  EXPECT_EQ(USAGE.size(), 450u + 1717u);
  EXPECT_EQ(std::count(USAGE.begin(), USAGE.end(), '\n'), 33);
}

// Under its installed name (sys-daemon) the synopsis names that program,
// its continuation lines under the first option, and --version names it
// with the project and its version.
TEST(DaemonUsageText, FollowsTheProgramsNameAndVersion) {
  test_support::temp_dir dir;
  const std::string renamed = dir / "sys-daemon";
  test_support::write_file(renamed, test_support::read_file(DAEMON_BINARY), 0755);
  auto result = test_support::run_program({renamed, "-h"});
  EXPECT_EQ(result.status, 0);
  std::string expected = USAGE;
  expected.replace(expected.find("usage: daemon"), 13, "usage: sys-daemon");
  for (std::size_t at = expected.find("\n              ["); at != std::string::npos;
       at = expected.find("\n              [", at + 20))
    expected.insert(at + 1, "    ");
  EXPECT_EQ(result.err, expected);

  for (const std::string& program : {std::string(DAEMON_BINARY), renamed}) {
    result = test_support::run_program({program, "--version"});
    EXPECT_EQ(result.status, 0);
    const std::string name = program.substr(program.rfind('/') + 1);
    EXPECT_THAT(result.out,
                ::testing::MatchesRegex(name + " \\(systools\\) [0-9]+\\.[0-9]+\\.[0-9]+\n"));
    EXPECT_EQ(result.err, "");
  }
}

// How a refusal's standard error is checked.
enum class report_kind {
  EXACT,       // exactly `message`
  USAGE_ONLY,  // exactly the usage text
  DIAGNOSTIC,  // `message` somewhere (getopt's words), then the usage text
};

struct refusal_case {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the working directory
  int status;
  report_kind report;
  std::string message;  // "@" stands for the working directory
};

// Every refusal carries the three files in the working directory first, so
// that a file, pidfile or output created before the refusal would show.
const std::vector<std::string> FILES = {"-o", "@/out", "-p", "@/c.pid", "-P", "@/s.pid"};

std::vector<std::string> with_files(std::vector<std::string> rest) {
  std::vector<std::string> args = FILES;
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

const refusal_case REFUSALS[] = {
    {"Help", with_files({"-h", "true"}), 0, report_kind::USAGE_ONLY, ""},
    {"LongHelp", {"--help"}, 0, report_kind::USAGE_ONLY, ""},
    {"NoCommand", with_files({"-r"}), 1, report_kind::USAGE_ONLY, ""},
    {"OnlyTheEndMarker", with_files({"--"}), 1, report_kind::USAGE_ONLY, ""},
    {"UnknownOption", with_files({"-x", "true"}), 1, report_kind::DIAGNOSTIC, "invalid option"},
    {"UnknownLongOption", with_files({"--restart-later", "true"}), 1, report_kind::DIAGNOSTIC,
     "unrecognized option"},
    {"MissingArgument", with_files({"-p"}), 1, report_kind::DIAGNOSTIC, "requires an argument"},
    {"MissingLongArgument", with_files({"--output-file"}), 1, report_kind::DIAGNOSTIC,
     "requires an argument"},
    {"UnknownPriority", with_files({"-s", "loud", "true"}), 4, report_kind::EXACT,
     "daemon: unrecognized syslog priority\n"},
    {"PriorityIsCaseSensitive", with_files({"--syslog-priority=ERR", "true"}), 4,
     report_kind::EXACT, "daemon: unrecognized syslog priority\n"},
    {"UnknownFacility", with_files({"-l", "LOCAL0", "true"}), 5, report_kind::EXACT,
     "daemon: unrecognized syslog facility\n"},
    {"UnknownLongFacility", with_files({"--syslog-facility", "local8", "true"}), 5,
     report_kind::EXACT, "daemon: unrecognized syslog facility\n"},
    {"MaskFour", with_files({"-m", "4", "true"}), 6, report_kind::EXACT,
     "daemon: unrecognized listening mask\n"},
    {"MaskNegative", with_files({"-m", "-1", "true"}), 6, report_kind::EXACT,
     "daemon: unrecognized listening mask\n"},
    {"MaskNoDigits", with_files({"--output-mask=x1", "true"}), 6, report_kind::EXACT,
     "daemon: unrecognized listening mask\n"},
    {"MaskEmpty", with_files({"--output-mask", "", "true"}), 6, report_kind::EXACT,
     "daemon: unrecognized listening mask\n"},
    {"DelayZero", with_files({"-R", "0", "true"}), 6, report_kind::EXACT,
     "daemon: invalid restart delay\n"},
    {"DelayNegative", with_files({"-R", "-3", "true"}), 6, report_kind::EXACT,
     "daemon: invalid restart delay\n"},
    {"DelayNoDigits", with_files({"-R", "x", "true"}), 6, report_kind::EXACT,
     "daemon: invalid restart delay\n"},
    {"LongDelayZero", with_files({"--restart-delay=0", "true"}), 6, report_kind::EXACT,
     "daemon: invalid restart delay\n"},
    {"LongDelayHexZero", with_files({"--restart-delay", "0x0", "true"}), 6, report_kind::EXACT,
     "daemon: invalid restart delay\n"},
    {"StopTimeoutZero", with_files({"--stop-timeout=0", "true"}), 6, report_kind::EXACT,
     "daemon: invalid stop timeout\n"},
    {"RestartMaxDelayWithUnit", with_files({"--restart-max-delay", "10s", "true"}), 6,
     report_kind::EXACT, "daemon: invalid restart max delay\n"},
    // Refusals of the files themselves, before anything is detached.
    {"OutputDirectoryMissing",
     {"-o", "@/none/out", "-p", "@/c.pid", "true"},
     7,
     report_kind::EXACT,
     "daemon: @/none/out: No such file or directory\n"},
    {"OutputIsADirectory",
     {"-o", "@", "-p", "@/c.pid", "true"},
     7,
     report_kind::EXACT,
     "daemon: @: Is a directory\n"},
    {"ChildPidfileDirectoryMissing",
     {"-p", "@/none/c.pid", "-P", "@/s.pid", "true"},
     2,
     report_kind::EXACT,
     "daemon: pidfile ``@/none/c.pid'': No such file or directory\n"},
    {"SupervisorPidfileDirectoryMissing",
     {"-p", "@/c.pid", "-P", "@/none/s.pid", "true"},
     2,
     report_kind::EXACT,
     "daemon: ppidfile ``@/none/s.pid'': No such file or directory\n"},
};

class DaemonRefusal : public DaemonProgramTest,
                      public ::testing::WithParamInterface<refusal_case> {};

TEST_P(DaemonRefusal, ReportsAndLeavesNothingBehind) {
  const refusal_case& refusal = GetParam();
  // The command, where there is one, is "true": harmless should the refusal
  // fail to come.
  std::vector<std::string> args;
  for (const auto& arg : refusal.args) args.push_back(expand(arg, dir.path()));

  EXPECT_EQ(start(args), refusal.status);
  EXPECT_EQ(detached, 0) << "a refused start detached a process";
  std::string message = expand(refusal.message, dir.path());
  switch (refusal.report) {
    case report_kind::EXACT:
      EXPECT_EQ(stderr_text(), message);
      break;
    case report_kind::USAGE_ONLY:
      EXPECT_EQ(stderr_text(), USAGE);
      break;
    case report_kind::DIAGNOSTIC:
      // getopt's line names the program as ours do, not the path it was run by.
      EXPECT_THAT(stderr_text(), StartsWith("daemon: "));
      EXPECT_THAT(stderr_text(), HasSubstr(message));
      EXPECT_THAT(stderr_text(), EndsWith(USAGE));
      EXPECT_NE(stderr_text(), USAGE);
      break;
  }
  EXPECT_EQ(stdout_text(), "");
  EXPECT_THAT(list_directory(dir.path()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonRefusal, ::testing::ValuesIn(REFUSALS),
                         test_support::case_name());

// Words after the command belong to it, whatever they look like.
struct command_words_case {
  const char* name;
  std::vector<std::string> args;
  std::string expected;  // what the command saw as its arguments
};

const command_words_case COMMAND_WORDS[] = {
    {"OptionsAfterTheCommand",
     {"sh", "-c", "echo \"$@\" > args", "sh", "-r", "5", "-p", "x"},
     "-r 5 -p x\n"},
    {"EndMarker", {"--", "sh", "-c", "echo \"$@\" > args", "sh", "--", "-h"}, "-- -h\n"},
};

class DaemonCommandWords : public DaemonProgramTest,
                           public ::testing::WithParamInterface<command_words_case> {};

TEST_P(DaemonCommandWords, BelongToTheCommand) {
  ASSERT_EQ(start(GetParam().args), 0) << stderr_text();
  ASSERT_GT(detached, 0);
  // No supervision was asked for: the detached process is the command itself.
  EXPECT_EQ(test_support::wait_exit(detached), 0);
  EXPECT_EQ(read_if_exists(path("args")), GetParam().expected);
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("args"));
  EXPECT_EQ(stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonCommandWords, ::testing::ValuesIn(COMMAND_WORDS),
                         test_support::case_name());

// Detaching, with and without supervision: a new session, the working
// directory and the standard streams as the options say.
struct detach_case {
  const char* name;
  std::vector<std::string> options;
  bool supervised;
  bool root_cwd;
  bool null_streams;
};

const detach_case DETACHES[] = {
    {"Direct", {}, false, false, false},
    {"DirectIgnoresTitleMaskAndHangup", {"-t", "x", "-m", "1", "-H"}, false, false, false},
    {"DirectChangeDir", {"-c"}, false, true, false},
    {"DirectCloseFds", {"--close-fds"}, false, false, true},
    {"Supervised", {"-P", "@/s.pid"}, true, false, false},
    {"SupervisedChangeDir", {"--change-dir", "-P", "@/s.pid"}, true, true, false},
    {"SupervisedCloseFds", {"-f", "-P", "@/s.pid"}, true, false, true},
};

class DaemonDetach : public DaemonProgramTest, public ::testing::WithParamInterface<detach_case> {};

TEST_P(DaemonDetach, StartsANewSessionWithTheAskedStreams) {
  const detach_case& detach = GetParam();
  std::vector<std::string> args;
  for (const auto& option : detach.options) args.push_back(expand(option, dir.path()));
  args.insert(args.end(), {"sleep", "30"});
  ASSERT_EQ(start(args), 0) << stderr_text();
  ASSERT_GT(detached, 0);

  pid_t process = detached;
  if (detach.supervised) {
    EXPECT_EQ(test_support::wait_for_pid(path("s.pid")), detached);
  } else {
    // Direct: the detached process is the command, nothing else exists.
    ASSERT_TRUE(test_support::wait_until(
        [&] { return test_support::proc_words(process, "cmdline").size() == 2; }));
    EXPECT_THAT(test_support::proc_words(process, "cmdline"), ElementsAre("sleep", "30"));
    EXPECT_THAT(list_directory(dir.path()), IsEmpty());
  }
  EXPECT_EQ(test_support::proc_stat_field(process, 6), process) << "not a session leader";
  EXPECT_EQ(test_support::proc_stat_field(process, 7), 0) << "has a controlling terminal";
  EXPECT_EQ(test_support::link_target("/proc/" + std::to_string(process) + "/cwd"),
            detach.root_cwd ? "/" : dir.path());
  std::string null_device = "/dev/null";
  EXPECT_EQ(test_support::fd_target(process, 0), null_device);
  EXPECT_EQ(test_support::fd_target(process, 1), detach.null_streams ? null_device : stdout_path());
  EXPECT_EQ(test_support::fd_target(process, 2), detach.null_streams ? null_device : stderr_path());
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonDetach, ::testing::ValuesIn(DETACHES),
                         test_support::case_name());

using DaemonPidfiles = DaemonProgramTest;

TEST_F(DaemonPidfiles, HoldTheIdsAndGoAtTheEnd) {
  start_supervised({"sleep", "30"});
  EXPECT_EQ(supervisor, detached);
  EXPECT_NE(child, supervisor);
  EXPECT_EQ(read_if_exists(path("s.pid")), std::to_string(supervisor) + "\n");
  EXPECT_EQ(read_if_exists(path("c.pid")), std::to_string(child) + "\n");
  EXPECT_EQ(test_support::proc_stat_field(child, 4), supervisor) << "the child's parent";
  // The child writes its pidfile just before it executes the command.
  EXPECT_TRUE(test_support::wait_until([&] {
    return test_support::proc_words(child, "cmdline") == std::vector<std::string>{"sleep", "30"};
  })) << "the child runs the command";
  struct stat status;
  ASSERT_EQ(stat(path("c.pid").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(test_support::wait_exit(supervisor), 1);
  EXPECT_FALSE(test_support::process_alive(child));
  EXPECT_THAT(list_directory(dir.path()), IsEmpty());
}

TEST_F(DaemonPidfiles, StaleContentIsReplacedWhole) {
  // A longer id of a dead process, not locked by anyone: taken over, and no
  // digit of the old text may survive.
  const std::string stale = "1234567890\n";
  test_support::write_file(path("c.pid"), stale, 0600);
  test_support::write_file(path("s.pid"), stale, 0600);
  ASSERT_EQ(start({"-p", path("c.pid"), "-P", path("s.pid"), "sleep", "30"}), 0) << stderr_text();
  // The stale text is there from the start: wait for the new ids.
  for (const char* name : {"c.pid", "s.pid"}) {
    EXPECT_TRUE(test_support::wait_until([&] {
      const std::string text = read_if_exists(path(name));
      return text != stale && !text.empty() && text.back() == '\n';
    })) << name;
  }
  supervisor = test_support::wait_for_pid(path("s.pid"));
  child = test_support::wait_for_pid(path("c.pid"));
  EXPECT_EQ(supervisor, detached);
  EXPECT_EQ(read_if_exists(path("s.pid")), std::to_string(supervisor) + "\n");
  EXPECT_EQ(read_if_exists(path("c.pid")), std::to_string(child) + "\n");
}

// In a directory everyone may write (sticky, as /tmp), a pidfile that
// another user made beforehand is refused, whether or not that user holds
// its lock: it stays theirs as it was, and no command starts.
TEST_F(DaemonPidfiles, AnotherUsersPreparedFileIsRefused) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root to prepare another user's file";
  ASSERT_EQ(mkdir(path("shared").c_str(), 0777), 0);
  ASSERT_EQ(chmod(path("shared").c_str(), 01777), 0);
  const std::string prepared = path("shared/app.pid");
  test_support::write_file(prepared, "4242\n", 0666);
  ASSERT_EQ(chmod(prepared.c_str(), 0666), 0);
  ASSERT_EQ(chown(prepared.c_str(), 65534, 65534), 0);
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "locked by its owner" : "not locked");
    const int holder = locked ? open(prepared.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (locked) {
      ASSERT_EQ(flock(holder, LOCK_EX), 0);
    }
    for (const char* option : {"-p", "-P"}) {
      test_support::write_file(stderr_path(), "");
      EXPECT_EQ(start({option, prepared, "sleep", "30"}), 2);
      EXPECT_EQ(detached, 0);
      EXPECT_EQ(stderr_text(), std::string("daemon: ") + (option[1] == 'p' ? "" : "p") +
                                   "pidfile ``" + prepared +
                                   "'': File belongs to another user or has other links\n");
      struct stat status;
      ASSERT_EQ(stat(prepared.c_str(), &status), 0);
      EXPECT_EQ(status.st_uid, 65534u);
      EXPECT_EQ(status.st_mode & 07777, 0666u);
      EXPECT_EQ(read_if_exists(prepared), "4242\n");
    }
    if (holder >= 0) close(holder);
  }
}

// A second instance given a path a running one holds.
struct collision_case {
  const char* name;
  std::vector<std::string> second;  // the second instance's pidfile options
  bool names_child;                 // the report names the child's id, else the supervisor's
  std::vector<std::string> left;    // the files afterwards
};

const collision_case COLLISIONS[] = {
    {"ChildPidfile", {"-p", "@/c.pid", "-P", "@/s2.pid"}, true, {"c.pid", "s.pid"}},
    {"BothPidfiles", {"-p", "@/c.pid", "-P", "@/s.pid"}, true, {"c.pid", "s.pid"}},
    // The second instance had already taken its own child pidfile, and must
    // remove it, not the running one's.
    {"SupervisorPidfileOnly", {"-p", "@/c2.pid", "-P", "@/s.pid"}, false, {"c.pid", "s.pid"}},
    {"LongSupervisorPidfileOnly",
     {"--child-pidfile=@/c2.pid", "--supervisor-pidfile", "@/s.pid"},
     false,
     {"c.pid", "s.pid"}},
};

class DaemonPidfileCollision : public DaemonProgramTest,
                               public ::testing::WithParamInterface<collision_case> {};

TEST_P(DaemonPidfileCollision, SecondInstanceExitsThreeNamingTheHolder) {
  const collision_case& collision = GetParam();
  start_supervised({"sleep", "30"});
  pid_t first = detached;
  std::string child_text = read_if_exists(path("c.pid"));
  std::string supervisor_text = read_if_exists(path("s.pid"));

  std::vector<std::string> args;
  for (const auto& option : collision.second) args.push_back(expand(option, dir.path()));
  args.insert(args.end(), {"sleep", "30"});
  for (int attempt = 0; attempt < 2; ++attempt) {  // the lock holds for a later try too
    SCOPED_TRACE(attempt);
    ASSERT_EQ(truncate(stderr_path().c_str(), 0), 0);
    EXPECT_EQ(start(args), 3);
    EXPECT_EQ(detached, 0);
    EXPECT_EQ(stderr_text(), "daemon: process already running, pid: " +
                                 std::to_string(collision.names_child ? child : supervisor) + "\n");
    EXPECT_EQ(list_directory(dir.path()), collision.left);
    EXPECT_EQ(read_if_exists(path("c.pid")), child_text);
    EXPECT_EQ(read_if_exists(path("s.pid")), supervisor_text);
  }
  EXPECT_TRUE(test_support::process_alive(first));
  EXPECT_TRUE(test_support::process_alive(child));

  // The first instance still owns its files and removes them at its end.
  ASSERT_EQ(kill(first, SIGTERM), 0);
  EXPECT_EQ(test_support::wait_exit(first), 1);
  EXPECT_THAT(list_directory(dir.path()), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonPidfileCollision, ::testing::ValuesIn(COLLISIONS),
                         test_support::case_name());

// The supervisor's title in /proc/PID/cmdline: "daemon: TITLE[CHILD]".
struct title_case {
  const char* name;
  std::vector<std::string> args;
  std::string title;
};

const title_case TITLES[] = {
    {"CommandName", {"sleep", "30"}, "sleep"},
    {"CommandAsTyped", {"/bin/sleep", "30"}, "/bin/sleep"},
    {"Given", {"-t", "web server", "sleep", "30"}, "web server"},
    {"GivenLong", {"--title=w", "sleep", "30"}, "w"},
};

class DaemonTitle : public DaemonProgramTest, public ::testing::WithParamInterface<title_case> {};

std::string shown_title(pid_t pid) {
  std::string text = read_if_exists("/proc/" + std::to_string(pid) + "/cmdline");
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST_P(DaemonTitle, NamesTheTitleAndTheChild) {
  start_supervised(GetParam().args);
  std::string expected = "daemon: " + GetParam().title + "[" + std::to_string(child) + "]";
  EXPECT_TRUE(test_support::wait_until([&] { return shown_title(supervisor) == expected; }))
      << "shown: " << shown_title(supervisor);
  // The texts the title was written over are still intact where kept.
  EXPECT_EQ(read_if_exists(path("s.pid")), std::to_string(supervisor) + "\n");
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(test_support::wait_exit(supervisor), 1);
  EXPECT_THAT(list_directory(dir.path()), IsEmpty()) << "pidfile paths lost";
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonTitle, ::testing::ValuesIn(TITLES),
                         test_support::case_name());

}  // namespace
