// The built supervisor's stop with --stop-group: every process below it is
// stopped, whatever run started it and whatever group or session it is in;
// the supervisor ends only when none is left, and reaps them.  Without the
// option an earlier run's job is left alone.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::process_state;
using test_support::process_ended;
using test_support::pid_in;
using test_support::comm_of;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using test_support::wait_exit;
using test_support::wait_until;

constexpr int LONG = 15000;  // ms: generous waits for what must happen

// A job that writes its own id to "job" in the working directory: a shell
// that becomes `sleep 100`.
const std::string JOB = "sh -c 'echo $$ > job; exec sleep 100'";

// When the stop comes.
enum class moment {
  command_runs,
  second_run,     // the job is the first run's; the second runs
  restart_delay,  // the command ended; the supervisor waits to restart it
};

struct stop_case {
  const char* name;
  std::vector<std::string> options;
  std::string script;  // the command's: it leaves the job
  moment when;
  bool stop_job;  // the job is stopped (SIGSTOP) before the stop
  bool job_ends;  // the stop ends the job
};

// The first run leaves the job and ends; the second stays.
const std::string FIRST_RUN_LEAVES_A_JOB =
    "if [ ! -e first ]; then echo $$ > first; " + JOB + " & exit 0; fi; exec sleep 100";
const std::string LEAVES_A_JOB_IN_A_SESSION_OF_ITS_OWN = "setsid " + JOB + " & exec sleep 100";
const std::string LEAVES_A_JOB = JOB + " & exec sleep 100";
const std::string UNTIL_GO = "while [ ! -e go ]; do sleep 0.05; done";

const std::vector<std::string> GROUP = {"--stop-group"};
const std::vector<std::string> GROUP_TIMEOUT = {"--stop-group", "--stop-timeout=10"};
const std::vector<std::string> GROUP_RESTART = {"--stop-group", "-r"};
const std::vector<std::string> GROUP_RESTART_TIMEOUT = {"--stop-group", "-r", "--stop-timeout=10"};
const std::vector<std::string> GROUP_LONG_DELAY = {"--stop-group", "-R", "100"};
const std::vector<std::string> RESTART = {"-r"};

const stop_case STOPS[] = {
    {"EarlierRunsJob", GROUP_RESTART, FIRST_RUN_LEAVES_A_JOB, moment::second_run, false, true},
    {"EarlierRunsJobWithStopTimeout", GROUP_RESTART_TIMEOUT, FIRST_RUN_LEAVES_A_JOB,
     moment::second_run, false, true},
    {"JobInASessionOfItsOwn", GROUP, LEAVES_A_JOB_IN_A_SESSION_OF_ITS_OWN, moment::command_runs,
     false, true},
    {"JobInASessionOfItsOwnWithStopTimeout", GROUP_TIMEOUT, LEAVES_A_JOB_IN_A_SESSION_OF_ITS_OWN,
     moment::command_runs, false, true},
    {"JobLeftInTheRestartDelay", GROUP_LONG_DELAY, JOB + " & " + UNTIL_GO, moment::restart_delay,
     false, true},
    {"StoppedJob", GROUP, LEAVES_A_JOB, moment::command_runs, true, true},
    {"EarlierRunsJobWithoutStopGroup", RESTART, FIRST_RUN_LEAVES_A_JOB, moment::second_run, false,
     false},
};

class DaemonStopEveryJob : public DaemonProgramTest,
                           public ::testing::WithParamInterface<stop_case> {};

TEST_P(DaemonStopEveryJob, EndsEachJobBeforeTheSupervisorExits) {
  const stop_case& stop = GetParam();
  std::vector<std::string> args = stop.options;
  args.insert(args.end(), {"sh", "-c", stop.script});
  start_supervised(args);
  pid_t job = test_support::wait_for_pid(path("job"));
  ASSERT_GT(job, 0);
  ASSERT_TRUE(wait_until([&] { return comm_of(job) == "sleep\n"; }));
  if (stop.when == moment::second_run) {
    ASSERT_TRUE(wait_until(
        [&] {
          pid_t now = pid_in(path("c.pid"));
          return now > 0 && now != pid_in(path("first")) && process_state(now) != 0;
        },
        LONG))
        << "no second run";
  }
  if (stop.when == moment::restart_delay) {
    test_support::write_file(path("go"), "");
    ASSERT_TRUE(wait_until([&] { return read_if_exists(path("c.pid")).empty(); }, LONG));
  }
  if (stop.stop_job) {
    ASSERT_EQ(kill(job, SIGSTOP), 0);
    ASSERT_TRUE(wait_until([&] { return process_state(job) == 'T'; }));
  }
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  int status = wait_exit(supervisor, LONG);
  EXPECT_EQ(status, 0) << "a stop is a success";
  if (stop.job_ends) {
    // Reaped by the supervisor before it ended: gone, not a zombie that
    // came to this process.
    EXPECT_EQ(process_state(job), 0) << "the job outlived the supervisor";
  } else {
    usleep(200 * 1000);
    EXPECT_FALSE(process_ended(job)) << "the job was stopped too";
  }
  EXPECT_FALSE(test_support::path_exists(path("s.pid")));
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonStopEveryJob, ::testing::ValuesIn(STOPS),
                         test_support::case_name());

using DaemonStopWait = DaemonProgramTest;

TEST_F(DaemonStopWait, AJobThatIgnoresSigtermIsKilledAtTheStopTimeout) {
  // In a session of its own, so that no group signal reaches it.
  std::string script =
      "setsid sh -c 'trap \"\" TERM; echo $$ > job; exec sleep 100' & exec sleep 100";
  start_supervised({"--stop-group", "--stop-timeout=2", "sh", "-c", script});
  pid_t job = test_support::wait_for_pid(path("job"));
  ASSERT_GT(job, 0);
  ASSERT_TRUE(wait_until([&] { return comm_of(job) == "sleep\n"; }));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return process_ended(child); }));
  usleep(500 * 1000);
  EXPECT_FALSE(process_ended(job)) << "SIGTERM is ignored: the job lives until the timeout";
  EXPECT_FALSE(process_ended(supervisor)) << "the supervisor ended while the job lived";
  EXPECT_EQ(wait_exit(supervisor, LONG), 0) << "a stop is a success";
  EXPECT_EQ(process_state(job), 0) << "the job outlived the supervisor";
}

TEST_F(DaemonStopWait, TheSupervisorEndsOnlyOnceTheLastJobHasEnded) {
  // The job takes a second to end on SIGTERM, without new processes.
  std::string job =
      "perl -e '$SIG{TERM} = sub { select(undef, undef, undef, 1); exit 0 }; "
      "open(my $f, \">\", \"job\"); print $f \"$$\\n\"; close $f; sleep 100 while 1'";
  start_supervised({"--stop-group", "sh", "-c", job + " & exec sleep 100"});
  pid_t job_pid = test_support::wait_for_pid(path("job"));
  ASSERT_GT(job_pid, 0);
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  ASSERT_TRUE(wait_until([&] { return process_ended(child); }));
  usleep(300 * 1000);
  EXPECT_FALSE(process_ended(job_pid)) << "the job ended at once";
  EXPECT_FALSE(process_ended(supervisor)) << "the supervisor did not wait for the job";
  EXPECT_EQ(wait_exit(supervisor, LONG), 0) << "a stop is a success";
  EXPECT_EQ(process_state(job_pid), 0) << "the job outlived the supervisor" << stderr_text();
}

// A limit on descriptor numbers that leaves `pid` one free below its
// highest (0 when it has more than one gap there): a new pipe cannot be
// made, and closing one it has makes room for two descriptors.
rlim_t limit_with_one_free(pid_t pid) {
  std::vector<int> open = test_support::open_fds(pid);
  rlim_t limit = static_cast<rlim_t>(open.back()) + 1;
  rlim_t gaps = limit - open.size();
  if (gaps > 1) return 0;
  return gaps == 1 ? limit : limit + 1;
}

TEST_F(DaemonStopWait, AFatalFailureStopsEveryJobToo) {
  // The restart cannot make its pipe for want of descriptors: the
  // supervisor ends, and takes the first run's job with it.
  std::string script = "setsid " + JOB + " & " + UNTIL_GO;
  start_supervised({"--stop-group", "-r", "sh", "-c", script});
  pid_t job = test_support::wait_for_pid(path("job"));
  ASSERT_GT(job, 0);
  rlim_t limit = limit_with_one_free(supervisor);
  if (limit == 0) GTEST_SKIP() << "the supervisor's descriptors have gaps";
  rlimit few{limit, limit};
  ASSERT_EQ(prlimit(supervisor, RLIMIT_NOFILE, &few, nullptr), 0);
  test_support::write_file(path("go"), "");
  EXPECT_EQ(wait_exit(supervisor, LONG), 1);
  EXPECT_NE(stderr_text().find("pipe: Too many open files"), std::string::npos) << stderr_text();
  EXPECT_EQ(process_state(job), 0) << "the job outlived the supervisor";
}

// Without /proc (a tmpfs over it, in a mount namespace of its own) the stop
// cannot look for the jobs: it says so and does not end in success, as
// some may outlive it.
TEST_F(DaemonProgramTest, AStopThatCannotLookForTheJobsFails) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "mounting over /proc needs root";
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the leak check at the end needs /proc and fails with a status of its own";
#endif
  std::string script = "mount -t tmpfs none /proc && [ ! -e /proc/self ] && exec " +
                       test_support::shell_quoted(DAEMON_BINARY) +
                       " --foreground --stop-group -p " + test_support::shell_quoted(path("c.pid")) +
                       " sleep 100";
  test_support::spawn_options options;
  options.cwd = dir.path();
  options.stderr_path = stderr_path();
  pid_t daemon = test_support::spawn_program(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, options);
  child = test_support::wait_for_pid(path("c.pid"));
  if (child == 0) {
    int status = wait_exit(daemon);
    std::string err = stderr_text();
    if (status != 0 && (err.rfind("unshare: ", 0) == 0 || err.rfind("mount: ", 0) == 0))
      GTEST_SKIP() << "no mount namespace with /proc covered here: " << err;
    FAIL() << "the supervisor did not start (status " << status << "): " << err;
  }
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  EXPECT_EQ(wait_exit(daemon, LONG), 1) << stderr_text();
  EXPECT_NE(stderr_text().find("/proc/"), std::string::npos) << stderr_text();
  EXPECT_TRUE(wait_until([&] { return process_ended(child); }, LONG)) << "the command was stopped";
}

}  // namespace
