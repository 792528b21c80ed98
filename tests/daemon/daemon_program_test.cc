// The built supervisor from the outside: refusals of the command line and of
// the files it opens, detaching, the pidfiles and their locks, the title.
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/daemon_run.h"
#include "support/test_support.h"
#include "support/usage_text.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::expand;
using test_support::list_directory;
using test_support::printed_daemon_help;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// -h and --help print the help on standard error (as the manual says) and
// succeed.
TEST(DaemonHelp, GoesToStandardErrorWithStatusZero) {
  for (const char* option : {"-h", "--help"}) {
    SCOPED_TRACE(option);
    auto result = test_support::run_program({DAEMON_BINARY, option});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_THAT(result.err, StartsWith("usage: daemon ["));
    EXPECT_EQ(result.err, printed_daemon_help());
  }
}

// Every option of the installed manual's synopsis is in the help.
TEST(DaemonHelp, NamesEveryOptionOfTheManualsSynopsis) {
  test_support::expect_synopsis_options_in(DAEMON_MANUAL, printed_daemon_help(), 15);
}

// And the other way round: what the help's synopsis offers (its first line
// and the lines under it), the manual's synopsis offers too.
TEST(DaemonHelp, ItsSynopsisOptionsAreAllInTheManualsSynopsis) {
  const std::string help = printed_daemon_help();
  std::string synopsis;
  for (const std::string& line : test_support::split_lines(help)) {
    if (!synopsis.empty() && !line.starts_with(" ")) break;
    synopsis += line + "\n";
  }
  const std::set<std::string> offered = test_support::options_named(synopsis);
  EXPECT_GE(offered.size(), 15u) << synopsis;
  const std::set<std::string> documented =
      test_support::options_named(test_support::manual_synopsis(DAEMON_MANUAL));
  for (const std::string& option : offered)
    EXPECT_EQ(documented.count(option), 1u) << option << " is missing from the manual's synopsis";
}

// The manual page installed with the program names it as it is installed.
TEST(DaemonHelp, ManualNamesTheInstalledProgram) {
  EXPECT_EQ(test_support::manual_program_name(DAEMON_MANUAL), DAEMON_PROGRAM_NAME);
}

// Under the name it is installed as (sys-daemon by default), as built, or
// any other, the program names itself so in the synopsis (its further lines
// under the first option), in getopt's complaints and in --version.
class DaemonUnderName : public ::testing::TestWithParam<std::string> {};

TEST_P(DaemonUnderName, NamesItselfSo) {
  const std::string& name = GetParam();
  test_support::temp_dir dir;
  const std::string program = test_support::program_copy(dir, DAEMON_BINARY, name);

  auto help = test_support::run_program({program, "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(test_support::synopsis_faults(help.err, name), IsEmpty()) << help.err;

  // An unknown option is a usage error: status 1, getopt's line naming the
  // program, then the same help, all on standard error.
  auto refused = test_support::run_program({program, "-X", "true"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith(name + ": "));
  EXPECT_THAT(refused.err, EndsWith(help.err));
  EXPECT_NE(refused.err, help.err);

  test_support::expect_version_names(program, name);
}

INSTANTIATE_TEST_SUITE_P(Names, DaemonUnderName,
                         ::testing::Values(DAEMON_PROGRAM_NAME, "daemon", "d",
                                           "a-much-longer-daemon-name"),
                         test_support::word_case_name());

// How a refusal's standard error is checked.
enum class report_kind {
  EXACT,       // exactly `message`
  HELP_ONLY,   // exactly the help
  DIAGNOSTIC,  // `message` somewhere (getopt's words), then the help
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
    {"Help", with_files({"-h", "true"}), 0, report_kind::HELP_ONLY, ""},
    {"LongHelp", {"--help"}, 0, report_kind::HELP_ONLY, ""},
    {"NoCommand", with_files({"-r"}), 1, report_kind::HELP_ONLY, ""},
    {"OnlyTheEndMarker", with_files({"--"}), 1, report_kind::HELP_ONLY, ""},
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
    {"ChildPidfileNamedEmpty", with_files({"-p", "", "true"}), 2, report_kind::EXACT,
     "daemon: -p: the file name is empty\n"},
    {"SupervisorPidfileNamedEmpty", with_files({"--supervisor-pidfile=", "true"}), 2,
     report_kind::EXACT, "daemon: -P: the file name is empty\n"},
    {"OutputFileNamedEmpty", with_files({"-o", "", "true"}), 7, report_kind::EXACT,
     "daemon: -o: the file name is empty\n"},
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
    case report_kind::HELP_ONLY:
      EXPECT_EQ(stderr_text(), printed_daemon_help());
      break;
    case report_kind::DIAGNOSTIC:
      // getopt's line names the program as ours do, not the path it was run by.
      EXPECT_THAT(stderr_text(), StartsWith("daemon: "));
      EXPECT_THAT(stderr_text(), HasSubstr(message));
      EXPECT_THAT(stderr_text(), EndsWith(printed_daemon_help()));
      EXPECT_NE(stderr_text(), printed_daemon_help());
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
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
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
  EXPECT_EQ(test_support::wait_exit(first), 0);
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
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
  EXPECT_THAT(list_directory(dir.path()), IsEmpty()) << "pidfile paths lost";
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonTitle, ::testing::ValuesIn(TITLES),
                         test_support::case_name());

}  // namespace
