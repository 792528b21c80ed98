// The built supervisor as a service manager or a script meets it: ready when
// the start returns, signals that arrive at once, starts that cannot work.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/owners.h"
#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::comm_of;
using test_support::DaemonProgramTest;
using test_support::pid_in;
using test_support::process_ended;
using test_support::process_state;
using test_support::read_if_exists;

constexpr int STARTS = 200;

// Reads the pidfile at `path` without pause until it names an id.
pid_t first_id_in(const std::string& path) {
  double deadline = test_support::steady_seconds() + 5;
  while (test_support::steady_seconds() < deadline) {
    if (pid_t pid = pid_in(path)) return pid;
  }
  return 0;
}

class DaemonReady : public DaemonProgramTest {
 protected:
  // Runs the program in `dir` and waits, blocking, for the process it
  // started: its exit status (128 + signal for a death by a signal).
  int start_and_wait(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DAEMON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::spawn_options options;
    options.cwd = dir.path();
    options.stderr_path = stderr_path();
    pid_t starter = test_support::spawn_program(argv, options);
    int status = 0;
    while (waitpid(starter, &status, 0) == -1) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Right after the start returns, both pidfiles hold the right ids and the
// command runs, also over the files of a supervisor that was killed.
TEST_F(DaemonReady, PidfilesHoldTheIdsWhenTheStartReturns) {
  int right = 0;
  std::string failures;
  for (int start_number = 0; start_number < STARTS; ++start_number) {
    if (start_number % 2 == 1) {
      // What a supervisor killed with SIGKILL leaves: its id and its child's.
      test_support::write_file(path("s.pid"), "4194000\n", 0600);
      test_support::write_file(path("c.pid"), "4194001\n", 0600);
    }
    int status = start_and_wait({"-P", path("s.pid"), "-p", path("c.pid"), "sleep", "100"});
    pid_t supervisor_id = pid_in(path("s.pid"));
    pid_t child_id = pid_in(path("c.pid"));
    // The supervisor is this process's child now, having lost its parent.
    std::vector<pid_t> children = test_support::child_pids();
    detached = children.size() == 1 ? children[0] : 0;
    bool ok = status == 0 && supervisor_id == detached && child_id > 0 &&
              test_support::proc_stat_field(child_id, 4) == supervisor_id &&
              comm_of(child_id) == "sleep\n";
    if (ok) {
      ++right;
    } else if (failures.size() < 2000) {
      failures += "start " + std::to_string(start_number) + ": status " + std::to_string(status) +
                  ", s.pid " + std::to_string(supervisor_id) + " (detached " +
                  std::to_string(detached) + "), c.pid " + std::to_string(child_id) + "\n";
    }
    if (ok) {
      kill(detached, SIGTERM);
      EXPECT_EQ(test_support::wait_exit(detached), 0);
    }
    test_support::kill_all_children();
  }
  EXPECT_EQ(right, STARTS) << failures << stderr_text();
}

// A SIGTERM sent as soon as the supervisor pidfile names an id, while the
// start has not returned yet, is served: the command and the supervisor end.
TEST_F(DaemonReady, SigtermAsSoonAsThePidfileNamesAnIdIsServed) {
  int served = 0;
  for (int start_number = 0; start_number < STARTS; ++start_number) {
    std::vector<std::string> argv{DAEMON_BINARY, "-P",    path("s.pid"), "-p",
                                  path("c.pid"), "sleep", "100"};
    test_support::spawn_options options;
    options.cwd = dir.path();
    pid_t starter = test_support::spawn_program(argv, options);
    pid_t supervisor_id = first_id_in(path("s.pid"));
    ASSERT_GT(supervisor_id, 0);
    ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
    EXPECT_EQ(test_support::wait_exit(starter), 0);
    // Orphaned by the starter's end, the supervisor comes to this process.
    int status = test_support::wait_exit(supervisor_id, 2000);
    if (status == 0 && !test_support::path_exists(path("s.pid")) &&
        !test_support::path_exists(path("c.pid")))
      ++served;
    test_support::kill_all_children();
  }
  EXPECT_EQ(served, STARTS);
}

// What each signal to the supervisor does: stop the service, go on to the
// command, or nothing.
struct signal_case {
  const char* name;
  int signo;
  bool stops;             // else the supervisor and the command run on
  std::string child_saw;  // what the command's traps wrote
};

const signal_case SIGNALS[] = {
    {"TermStops", SIGTERM, true, "TERM\n"},
    {"IntStopsAsTermDoes", SIGINT, true, "TERM\n"},
    {"QuitStopsAsTermDoes", SIGQUIT, true, "TERM\n"},
    {"Usr1GoesToTheCommand", SIGUSR1, false, "USR1\n"},
    {"Usr2GoesToTheCommand", SIGUSR2, false, "USR2\n"},
    {"AlrmIsIgnored", SIGALRM, false, ""},
    {"PipeIsIgnored", SIGPIPE, false, ""},
    {"RealTimeIsIgnored", SIGRTMIN + 3, false, ""},
};

class DaemonSignals : public DaemonProgramTest,
                      public ::testing::WithParamInterface<signal_case> {};

TEST_P(DaemonSignals, HaveTheirMeaning) {
  const signal_case& c = GetParam();
  std::string seen = path("seen");
  std::string script = "for s in TERM INT QUIT USR1 USR2 ALRM; do trap \"echo $s >> '" + seen +
                       "'; [ $s = TERM ] && exit 0\" $s; done; touch '" + path("ready") +
                       "'; while :; do sleep 0.05; done";
  start_supervised({"sh", "-c", script});
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::path_exists(path("ready")); }));
  ASSERT_EQ(kill(supervisor, c.signo), 0);
  if (c.stops) {
    EXPECT_EQ(test_support::wait_exit(supervisor), 0);
    EXPECT_FALSE(test_support::process_alive(child));
    EXPECT_FALSE(test_support::path_exists(path("s.pid")));
    EXPECT_FALSE(test_support::path_exists(path("c.pid")));
  } else {
    if (!c.child_saw.empty()) {
      EXPECT_TRUE(test_support::wait_until([&] { return !read_if_exists(seen).empty(); }));
    }
    usleep(200 * 1000);  // room for a wrong end to come
    EXPECT_TRUE(test_support::process_alive(child));
    EXPECT_EQ(test_support::wait_exit(supervisor, 0), -1) << "the supervisor ended";
    EXPECT_EQ(pid_in(path("s.pid")), supervisor);
  }
  EXPECT_EQ(read_if_exists(seen), c.child_saw);
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonSignals, ::testing::ValuesIn(SIGNALS),
                         test_support::case_name());

// Starts that cannot work fail at once, with and without supervision: the
// status, the message, and nothing left running or on disk.
struct failing_start_case {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the test's directory
  int status;
  std::string message;
  std::vector<std::string> env = {};  // for the program
};

const failing_start_case FAILING_STARTS[] = {
    {"MissingCommand", {"/no/such/cmd"}, 127, "daemon: /no/such/cmd: No such file or directory\n"},
    {"MissingCommandWithRestart",
     {"-r", "-P", "@/s.pid", "-p", "@/c.pid", "/no/such/cmd"},
     127,
     "daemon: /no/such/cmd: No such file or directory\n"},
    {"NotExecutable", {"@/plain"}, 126, "daemon: @/plain: Permission denied\n"},
    {"NotExecutableWithRestart",
     {"-R", "1", "-P", "@/s.pid", "@/plain"},
     126,
     "daemon: @/plain: Permission denied\n"},
    {"UnknownUser",
     {"-u", "no-such-user-here", "true"},
     1,
     "daemon: unknown user: no-such-user-here\n"},
    {"UnknownUserWithRestart",
     {"-r", "-p", "@/c.pid", "-u", "no-such-user-here", "true"},
     1,
     "daemon: unknown user: no-such-user-here\n"},
    // -r takes no value: "2" is the command.
    {"RestartGivenAValue", {"-r", "2", "server"}, 127, "daemon: 2: No such file or directory\n"},
    {"OnePidfileForBoth",
     {"-p", "@/x.pid", "-P", "@/x.pid", "true"},
     1,
     "daemon: -p and -P name the same file: @/x.pid\n"},
    {"OnePidfileForBothSpelledTwoWays",
     {"-p", "@/x.pid", "-P", "@/./x.pid", "true"},
     1,
     "daemon: -p and -P name the same file: @/./x.pid\n"},
    {"PidfileIsTheOutputFile",
     {"-o", "@/plain", "-P", "@/plain", "true"},
     1,
     "daemon: -P and -o name the same file: @/plain\n"},
    // A step of the detach or of the child's start that fails is told to the
    // starting process, which fails with it.
    {"DetachCannotChangeToTheRoot",
     {"-c", "true"},
     1,
     "daemon: chdir: Permission denied\n",
     {"LD_PRELOAD=" FAIL_CALL_SHIM, "FAIL_CALL=chdir", "ASAN_OPTIONS=verify_asan_link_order=0"}},
    {"ChildCannotTieItselfToTheSupervisor",
     {"-r", "-P", "@/s.pid", "-p", "@/c.pid", "true"},
     1,
     "daemon: prctl: Invalid argument\n",
     {"LD_PRELOAD=" FAIL_CALL_SHIM, "FAIL_CALL=prctl", "ASAN_OPTIONS=verify_asan_link_order=0"}},
};

class DaemonFailingStart : public DaemonProgramTest,
                           public ::testing::WithParamInterface<failing_start_case> {};

TEST_P(DaemonFailingStart, FailsAtOnceAndLeavesNothing) {
  const failing_start_case& c = GetParam();
  test_support::write_file(path("plain"), "#!/bin/sh\nsleep 100\n", 0644);
  std::vector<std::string> args;
  for (const auto& arg : c.args) args.push_back(test_support::expand(arg, dir.path()));
  test_support::spawn_options options;
  options.env = c.env;
  EXPECT_EQ(start(args, options), c.status);
  EXPECT_EQ(stderr_text(), test_support::expand(c.message, dir.path()));
  if (detached > 0) {
    EXPECT_EQ(test_support::wait_exit(detached, 2000), c.status);
  }
  EXPECT_THAT(test_support::child_pids(), ::testing::IsEmpty()) << "left running";
  EXPECT_THAT(test_support::list_directory(dir.path()), ::testing::ElementsAre("plain"));
  EXPECT_EQ(test_support::read_file(path("plain")), "#!/bin/sh\nsleep 100\n");
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonFailingStart, ::testing::ValuesIn(FAILING_STARTS),
                         test_support::case_name());

TEST_F(DaemonProgramTest, OutOfDescriptorsAtAnyStepLeavesNoPidfile) {
  // Each limit makes a later step fail, from the detach to the supervisor's
  // loop and the first child: a start that failed leaves no pidfile behind.
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "needs prlimit";
  int failed = 0;
  for (int limit = 4; limit <= 24; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    int status =
        start_command({"/usr/bin/prlimit", "--nofile=" + std::to_string(limit), DAEMON_BINARY, "-P",
                       path("s.pid"), "-p", path("c.pid"), "sleep", "100"});
    if (status == 0) {
      pid_t supervisor_id = test_support::wait_for_pid(path("s.pid"));
      ASSERT_GT(supervisor_id, 0);
      ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
    } else {
      ++failed;
      EXPECT_GT(status, 0) << "hung";
    }
    if (detached > 0) test_support::wait_exit(detached, 5000);
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          return !test_support::path_exists(path("s.pid")) &&
                 !test_support::path_exists(path("c.pid"));
        },
        2000))
        << stderr_text() << "s.pid: " << read_if_exists(path("s.pid"));
  }
  EXPECT_GT(failed, 0) << "no limit was low enough to fail";
}

// The descriptors the command holds, as /proc/PID/fd lists them.
std::vector<std::string> descriptors_of(pid_t pid) {
  return test_support::list_directory("/proc/" + std::to_string(pid) + "/fd");
}

// Whether the process waits in clock_nanosleep, as sleep does once it has
// done all else.
bool in_its_sleep(pid_t pid) {
  const std::string call = read_if_exists("/proc/" + std::to_string(pid) + "/syscall");
  return call.compare(0, call.find(' '), std::to_string(SYS_clock_nanosleep)) == 0;
}

// Every output the supervisor opens, its own descriptions of standard output
// and error (a pipe here) and a restart after them: the command started again
// holds its standard streams and nothing of the supervisor's.
class DaemonCommandDescriptors : public DaemonProgramTest,
                                 public ::testing::WithParamInterface<bool> {};

TEST_P(DaemonCommandDescriptors, HoldOnlyTheStandardStreams) {
  bool foreground = GetParam();
  std::string fifo = path("stream");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  unique_fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_GE(reader.get(), 0);
  std::string script = "if [ -e '" + path("first") +
                       "' ]; then echo again; exec sleep 100; fi; : > '" + path("first") +
                       "'; echo once; echo err >&2";
  std::vector<std::string> argv{DAEMON_BINARY, "-r",          "-R", "1",
                                "-P",          path("s.pid"), "-p", path("c.pid")};
  if (foreground) {
    argv.insert(argv.begin() + 1, "--foreground");  // the lines go to the pipe
  } else {
    argv.insert(argv.end(), {"-S", "-H", "-o", path("out")});
  }
  argv.insert(argv.end(), {"sh", "-c", script});
  test_support::spawn_options options;
  options.cwd = dir.path();
  options.stdout_path = fifo;
  options.stderr_path = fifo;
  pid_t started = test_support::spawn_program(argv, options);
  if (!foreground) {
    EXPECT_EQ(test_support::wait_exit(started), 0);
  }
  pid_t command = 0;
  ASSERT_TRUE(test_support::wait_until([&] {
    command = pid_in(path("c.pid"));
    return command > 0 && comm_of(command) == "sleep\n";
  })) << "no second start";
  // Right after the exec the command may still open and close files of its
  // own (sleep reads the locale): look once it is in its sleep.
  EXPECT_TRUE(test_support::wait_until([&] { return in_its_sleep(command); }, 5000));
  const std::vector<std::string> standard{"0", "1", "2"};
  EXPECT_THAT(descriptors_of(command), ::testing::UnorderedElementsAreArray(standard));
  pid_t supervisor_id = pid_in(path("s.pid"));
  ASSERT_GT(supervisor_id, 0);
  if (foreground) {
    // Only 1 and 2: the shared description is written when it has room,
    // with no description of the supervisor's own (which needed /proc).
    int on_pipe = 0;
    for (const std::string& fd : descriptors_of(supervisor_id)) {
      char target[4096] = {};
      std::string link = "/proc/" + std::to_string(supervisor_id) + "/fd/" + fd;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0 && fifo == target) ++on_pipe;
    }
    EXPECT_EQ(on_pipe, 2);
  }
  ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
  if (foreground) {
    EXPECT_EQ(test_support::wait_exit(started), 0);
  }
  EXPECT_TRUE(test_support::wait_until([&] { return !test_support::process_alive(command); }));
}

INSTANTIATE_TEST_SUITE_P(Modes, DaemonCommandDescriptors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return std::string(mode.param ? "Foreground" : "Detached");
                         });

// --foreground: the supervisor is its caller's child and ends with the
// command's status.
class DaemonForeground : public DaemonProgramTest {
 protected:
  pid_t spawn(const std::vector<std::string>& args) {
    std::vector<std::string> argv{DAEMON_BINARY, "--foreground", "-P",
                                  path("s.pid"), "-p",           path("c.pid")};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::spawn_options options;
    options.cwd = dir.path();
    options.stderr_path = stderr_path();
    return test_support::spawn_program(argv, options);
  }
};

struct foreground_status_case {
  const char* name;
  std::string script;
  int status;
};

const foreground_status_case FOREGROUND_STATUSES[] = {
    {"Success", "exit 0", 0},
    {"ExitStatus", "exit 3", 3},
    {"KilledBySignal", "kill -KILL $$", 128 + SIGKILL},
};

class DaemonForegroundStatus : public DaemonForeground,
                               public ::testing::WithParamInterface<foreground_status_case> {};

TEST_P(DaemonForegroundStatus, IsTheCommands) {
  pid_t supervisor_id = spawn({"sh", "-c", GetParam().script});
  EXPECT_EQ(test_support::wait_exit(supervisor_id), GetParam().status) << stderr_text();
  EXPECT_EQ(stderr_text(), "");
  EXPECT_THAT(test_support::list_directory(dir.path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonForegroundStatus, ::testing::ValuesIn(FOREGROUND_STATUSES),
                         test_support::case_name());

TEST_F(DaemonForeground, StaysTheCallersChildInItsSession) {
  pid_t supervisor_id = spawn({"sleep", "100"});
  pid_t child_id = test_support::wait_for_pid(path("c.pid"));
  ASSERT_GT(child_id, 0);
  EXPECT_EQ(pid_in(path("s.pid")), supervisor_id);
  EXPECT_EQ(test_support::proc_stat_field(supervisor_id, 4), getpid());
  EXPECT_EQ(test_support::proc_stat_field(supervisor_id, 6),
            test_support::proc_stat_field(getpid(), 6))
      << "left the caller's session";
  EXPECT_EQ(test_support::proc_stat_field(child_id, 4), supervisor_id);
  EXPECT_EQ(test_support::link_target("/proc/" + std::to_string(supervisor_id) + "/cwd"),
            dir.path());
}

TEST_F(DaemonForeground, FailingStartReportsAndEnds) {
  pid_t supervisor_id = spawn({"/no/such/cmd"});
  EXPECT_EQ(test_support::wait_exit(supervisor_id), 127);
  EXPECT_EQ(stderr_text(), "daemon: /no/such/cmd: No such file or directory\n");
  EXPECT_THAT(test_support::list_directory(dir.path()), ::testing::IsEmpty());
}

class DaemonForegroundStop : public DaemonForeground, public ::testing::WithParamInterface<int> {};

TEST_P(DaemonForegroundStop, ForwardsSigtermAndEndsWithSuccess) {
  pid_t supervisor_id = spawn({"-r", "sleep", "100"});
  pid_t child_id = test_support::wait_for_pid(path("c.pid"));
  ASSERT_GT(child_id, 0);
  ASSERT_EQ(kill(supervisor_id, GetParam()), 0);
  EXPECT_EQ(test_support::wait_exit(supervisor_id), 0);
  EXPECT_FALSE(test_support::process_alive(child_id));
  EXPECT_THAT(test_support::list_directory(dir.path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonForegroundStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& signal_info) {
                           return std::string(signal_info.param == SIGTERM ? "Term" : "Int");
                         });

std::vector<pid_t> ids_in(const std::string& path) {
  std::vector<pid_t> ids;
  for (const std::string& word : test_support::split(read_if_exists(path), '\n'))
    if (!word.empty()) ids.push_back(static_cast<pid_t>(std::atol(word.c_str())));
  return ids;
}

// A service that leaves jobs in the background: with --stop-group a stop
// ends them too, without it they outlive the stop as before.
class DaemonStopGroup : public DaemonProgramTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DaemonStopGroup, DecidesWhetherBackgroundJobsOutliveTheStop) {
  bool group = GetParam();
  std::string jobs = path("jobs");
  std::string script = "sleep 100 & echo $! >> '" + jobs + "'; (sleep 100 & echo $! >> '" + jobs +
                       "'); echo done >> '" + jobs + "'; wait";
  std::vector<std::string> args;
  if (group) args.push_back("--stop-group");
  args.insert(args.end(), {"sh", "-c", script});
  start_supervised(args);
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::file_contains(jobs, "done"); }));
  std::vector<pid_t> background = ids_in(jobs);
  ASSERT_EQ(background.size(), 3u);  // two ids and "done"
  background.pop_back();
  EXPECT_EQ(test_support::proc_stat_field(child, 5), group ? child : supervisor)
      << "the command's process group";
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
  for (pid_t job : background) {
    EXPECT_EQ(test_support::wait_until([&] { return process_ended(job); }, 2000), group)
        << "job " << job;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DaemonStopGroup, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return std::string(mode.param ? "StopGroup" : "ChildOnly");
                         });

TEST_F(DaemonProgramTest, StopTimeoutKillsTheJobsOfTheGroupThatOutliveTheCommand) {
  // The command ends at SIGTERM at once; a job it left in its group ignores
  // SIGTERM and must get the stop timeout's SIGKILL all the same, also when
  // another SIGTERM comes while the supervisor waits for the group.
  std::string jobs = path("jobs");
  std::string script = "(trap '' TERM; exec sleep 100) & echo $! > '" + jobs + "'; exec sleep 100";
  start_supervised({"--stop-group", "--stop-timeout=1", "sh", "-c", script});
  pid_t job = test_support::wait_for_pid(jobs);
  ASSERT_GT(job, 0);
  ASSERT_TRUE(test_support::wait_until([&] { return comm_of(job) == "sleep\n"; }));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_TRUE(test_support::wait_until([&] { return process_ended(child); }, 900));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
  bool ended = test_support::wait_until([&] { return process_ended(job); }, 3000);
  EXPECT_TRUE(ended) << "the job outlived the stop";
  if (!ended) kill(job, SIGKILL);
  EXPECT_FALSE(test_support::path_exists(path("s.pid")));
}

TEST_F(DaemonReady, OrphansInsideTheServiceAreReapedByTheSupervisor) {
  // A job orphaned inside the service comes to the supervisor, which reaps
  // it when it ends, and never takes it for the command.
  std::string script =
      "(sleep 0.5 >/dev/null 2>&1 & echo $! > '" + path("orphan") + "'); exec sleep 100";
  start_supervised({"sh", "-c", script});
  pid_t orphan = test_support::wait_for_pid(path("orphan"));
  ASSERT_GT(orphan, 0);
  EXPECT_EQ(test_support::proc_stat_field(orphan, 4), supervisor);
  EXPECT_TRUE(test_support::wait_until([&] { return process_state(orphan) == 0; }))
      << "not reaped: " << process_state(orphan);
  EXPECT_TRUE(test_support::process_alive(child));
  EXPECT_EQ(pid_in(path("c.pid")), child);
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
}

TEST_F(DaemonReady, InAPidNamespaceEveryOrphanIsReaped) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root for a PID namespace";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs unshare";
  // 100 grandchildren orphaned at once; the count of zombies once they
  // ended, as the command sees /proc of its namespace.
  std::string script =
      "i=0; while [ $i -lt 100 ]; do (sleep 0.2 &); i=$((i+1)); done; sleep 1.5; "
      "z=0; for f in /proc/[0-9]*/stat; do read -r l < $f 2>/dev/null || continue; "
      "case \"${l##*) }\" in Z*) z=$((z+1));; esac; done; echo $z > '" +
      path("zombies") + "'";
  int status = start_command({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", DAEMON_BINARY,
                              "--foreground", "-o", path("out"), "sh", "-c", script});
  EXPECT_EQ(status, 0) << stderr_text() << read_if_exists(path("out"));
  EXPECT_EQ(read_if_exists(path("zombies")), "0\n") << read_if_exists(path("out"));
}

}  // namespace
