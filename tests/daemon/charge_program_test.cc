// The built supervisor stays in charge: of commands that leave a process
// behind on their output pipe, of a child that will not stop, of one that
// keeps crashing; and its relay keeps every byte of a long stream and
// stamps the lines it is asked to.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::file_contains;
using test_support::list_directory;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using test_support::split_lines;
using test_support::steady_seconds;
using test_support::wait_exit;
using test_support::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int LONG = 15000;  // ms: generous waits for what must happen

// How long the supervisor takes to end after SIGTERM, -1 when it did not
// within `timeout_ms`; `status` gets its exit status.
double seconds_to_end(pid_t supervisor, int timeout_ms, int* status) {
  double start = steady_seconds();
  *status = wait_exit(supervisor, timeout_ms);
  return *status == -1 ? -1 : steady_seconds() - start;
}

using DaemonLeftOver = DaemonProgramTest;

// A shell service whose background process keeps the output pipe: each
// child says when it started, and starts one that writes five numbered
// lines after the next child's start, then sleeps on.
TEST_F(DaemonLeftOver, AShellServiceWithABackgroundProcessStaysSupervised) {
  const std::string script =
      "(sleep 1.5; i=1; while [ $i -le 5 ]; do echo \"left $$ $i\"; i=$((i+1)); sleep 0.05; "
      "done; exec sleep 30) & echo \"started $$ $(date +%s.%N)\"";
  ASSERT_EQ(start({"-f", "-P", path("sup.pid"), "-p", path("c.pid"), "-o", path("out.log"), "-r",
                   "-R", "1", "sh", "-c", script}),
            0)
      << stderr_text();
  supervisor = test_support::wait_for_pid(path("sup.pid"));
  ASSERT_GT(supervisor, 0);
  // The first two children's left-overs have written all their lines.
  std::vector<std::string> ids;
  ASSERT_TRUE(wait_until(
      [&] {
        ids.clear();
        for (const std::string& line : split_lines(read_if_exists(path("out.log"))))
          if (line.rfind("started ", 0) == 0) ids.push_back(line.substr(8, line.find(' ', 8) - 8));
        return ids.size() >= 3 && file_contains(path("out.log"), "left " + ids[0] + " 5\n") &&
               file_contains(path("out.log"), "left " + ids[1] + " 5\n");
      },
      LONG))
      << read_if_exists(path("out.log"));
  const std::string first = ids[0];
  const std::string second = ids[1];

  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  int status = 0;
  double took = seconds_to_end(supervisor, LONG, &status);
  EXPECT_EQ(status, 0);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 2.0) << "a second, with room for a loaded machine";
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("out.log"));

  // Every line whole; restarted on time, a second apart, not when the
  // left-over lets go; each left-over's lines all there, in order, and
  // relayed after the next child had started.
  std::map<std::string, std::vector<std::string>> left;
  std::map<std::string, std::size_t> started_at;
  std::vector<double> start_times;
  std::vector<std::string> lines = split_lines(read_if_exists(path("out.log")));
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::istringstream words(lines[n]);
    std::string kind, pid, number, rest;
    words >> kind >> pid >> number >> rest;
    if (kind == "started" && rest.empty()) {
      started_at[pid] = n;
      start_times.push_back(std::stod(number));
    } else {
      ASSERT_EQ(kind, "left") << "a line not whole: " << lines[n];
      ASSERT_TRUE(rest.empty()) << lines[n];
      left[pid].push_back(number);
      if (left[pid].size() == 1) {
        EXPECT_TRUE(started_at.count(second) != 0 || pid != first)
            << "the first left-over's lines came before the restart";
      }
    }
  }
  for (const std::string& pid : {first, second}) {
    EXPECT_THAT(left[pid], ElementsAre("1", "2", "3", "4", "5")) << pid;
    EXPECT_EQ(started_at.count(pid), 1u) << pid;
  }
  ASSERT_GE(start_times.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_GE(start_times[i] - start_times[i - 1], 0.8) << "start " << i;
    EXPECT_LT(start_times[i] - start_times[i - 1], 2.5) << "start " << i;
  }
}

// Without restarts the supervisor stays for the left-over's output, but a
// hang-up and SIGTERM are served at once meanwhile.
TEST_F(DaemonLeftOver, WithoutRestartSignalsAreServedWhileItHoldsThePipe) {
  start_supervised({"-H", "-o", path("out"), "sh", "-c",
                    "(while [ ! -e go ]; do sleep 0.02; done; echo after-hangup; exec sleep 30) "
                    "& echo started"});
  ASSERT_TRUE(wait_until(
      [&] {
        return read_if_exists(path("out")) == "started\n" && !test_support::process_alive(child);
      },
      LONG));
  ASSERT_EQ(rename(path("out").c_str(), path("out.old").c_str()), 0);
  ASSERT_EQ(kill(supervisor, SIGHUP), 0);
  EXPECT_TRUE(
      wait_until([&] { return !test_support::holds_path(supervisor, path("out.old")); }, 2000))
      << "the hang-up waited";
  test_support::write_file(path("go"), "");
  ASSERT_TRUE(wait_until([&] { return read_if_exists(path("out")) == "after-hangup\n"; }, LONG));

  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  int status = 0;
  double took = seconds_to_end(supervisor, LONG, &status);
  EXPECT_EQ(status, 0);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, 2.0);
  EXPECT_EQ(read_if_exists(path("out.old")), "started\n");
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("go", "out", "out.old"));
}

// SIGTERM to a child that ignores it.
struct stop_case {
  const char* name;
  std::vector<std::string> options;
  bool killed;  // SIGKILL after the stop timeout; else the supervisor waits
};

class DaemonStop : public DaemonProgramTest, public ::testing::WithParamInterface<stop_case> {};

TEST_P(DaemonStop, ForAChildThatIgnoresSigterm) {
  std::vector<std::string> args = GetParam().options;
  args.insert(args.end(), {"-o", path("out"), "sh", "-c",
                           "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
  start_supervised(args);
  ASSERT_TRUE(wait_until([&] { return file_contains(path("out"), "ready\n"); }, LONG));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  int status = 0;
  if (GetParam().killed) {
    double took = seconds_to_end(supervisor, LONG, &status);
    EXPECT_EQ(status, 0);
    EXPECT_GE(took, 0.9) << "killed before the stop timeout";
    EXPECT_LT(took, 3.0);
    EXPECT_FALSE(test_support::process_alive(child));
    EXPECT_THAT(list_directory(dir.path()), ElementsAre("out"));
    return;
  }
  EXPECT_EQ(seconds_to_end(supervisor, 2500, &status), -1) << "did not wait for the child";
  EXPECT_TRUE(test_support::process_alive(child));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  EXPECT_GE(seconds_to_end(supervisor, LONG, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("out"));
}

const stop_case STOPS[] = {
    {"WithStopTimeoutItIsKilledAfterIt", {"--stop-timeout=1"}, true},
    {"WithoutTheSupervisorWaits", {}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DaemonStop, ::testing::ValuesIn(STOPS), test_support::case_name());

using DaemonBackOff = DaemonProgramTest;

TEST_F(DaemonBackOff, DelaysDoubleUpToTheMaximumAndStartAgainAfterALongRun) {
  // Each child runs long enough to be seen in its pidfile; the first waits
  // for the watch to begin; the fifth runs five seconds, longer than the
  // maximum of four.
  const std::string script =
      "n=$(($(cat count 2>/dev/null || echo 0) + 1)); echo $n > count; "
      "if [ $n -eq 1 ]; then while [ ! -e go ]; do sleep 0.01; done; fi; "
      "if [ $n -eq 5 ]; then sleep 5; else sleep 0.2; fi";
  ASSERT_EQ(start({"-p", path("c.pid"), "-P", path("s.pid"), "-R", "1", "--restart-max-delay=4",
                   "sh", "-c", script}),
            0)
      << stderr_text();
  supervisor = test_support::wait_for_pid(path("s.pid"));
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(test_support::wait_for_pid(path("c.pid")), 0);
  test_support::write_file(path("go"), "");
  std::vector<test_support::child_start> starts =
      test_support::watch_child_starts(path("c.pid"), 6, 40000);
  ASSERT_EQ(starts.size(), 6u);
  // From each end to the next start; the file is emptied at the end.
  const double expected[] = {1, 2, 4, 4, 1};
  for (std::size_t i = 1; i < starts.size(); ++i) {
    ASSERT_GT(starts[i - 1].ended, 0) << "child " << i << "'s end was not seen";
    double delay = starts[i].at - starts[i - 1].ended;
    EXPECT_GT(delay, expected[i - 1] - 0.3) << "after child " << i;
    EXPECT_LT(delay, expected[i - 1] + 0.5) << "after child " << i;
  }
  EXPECT_GT(starts[4].ended - starts[4].at, 4.9) << "the long run";
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
}

// The stamp at the start of `line`, in microseconds since the epoch; -1 when
// it is not one of the form 2026-12-24T06:15:02.123456Z and a space.
long long stamp_micros(const std::string& line) {
  int year, month, day, hour, minute, second, micros, length = 0;
  if (line.size() < 28 ||
      std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ %n", &year, &month, &day, &hour,
                  &minute, &second, &micros, &length) != 7 ||
      length != 28 || line[26] != 'Z' || line[27] != ' ')
    return -1;
  tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return static_cast<long long>(timegm(&utc)) * 1000000 + micros;
}

long long now_micros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// --timestamps to where the lines go.
struct stamp_case {
  const char* name;
  std::vector<std::string> options;  // "@" stands for the working directory
  bool to_file;                      // else standard output
};

class DaemonTimestamps : public DaemonProgramTest,
                         public ::testing::WithParamInterface<stamp_case> {};

TEST_P(DaemonTimestamps, EachLineBeginsWithTheTimeItWasRead) {
  std::vector<std::string> args{"--timestamps"};
  for (const auto& option : GetParam().options)
    args.push_back(test_support::expand(option, dir.path()));
  args.insert(args.end(), {"sh", "-c",
                           "echo one; sleep 0.2; echo two; sleep 0.2; "
                           "printf '%10000s\\n' '' | tr ' ' x; echo three"});
  long long before = now_micros();
  ASSERT_EQ(start(args), 0) << stderr_text();
  ASSERT_GT(detached, 0);
  EXPECT_EQ(wait_exit(detached), 0);
  long long after = now_micros();
  std::string text = GetParam().to_file ? read_if_exists(path("out")) : stdout_text();
  std::vector<std::string> lines = split_lines(text);
  const std::vector<std::string> expected = {"one", "two", std::string(10000, 'x'), "three"};
  ASSERT_EQ(lines.size(), expected.size()) << text;
  long long last = before;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    long long stamp = stamp_micros(lines[i]);
    ASSERT_NE(stamp, -1) << lines[i].substr(0, 40);
    // Pieces of the long line after the first carry no stamp of their own.
    EXPECT_EQ(lines[i].substr(28), expected[i]);
    EXPECT_GE(stamp, last) << "line " << i << " stamped before the one before it";
    EXPECT_LE(stamp, after);
    last = stamp;
  }
  // The time each was read, not when the relay began.
  EXPECT_GE(stamp_micros(lines[1]) - stamp_micros(lines[0]), 150000);
  EXPECT_GE(stamp_micros(lines[2]) - stamp_micros(lines[1]), 150000);
  if (GetParam().to_file) {
    EXPECT_EQ(stdout_text(), "");
  }
}

const stamp_case STAMPS[] = {
    {"InTheOutputFile", {"-o", "@/out"}, true},
    {"OnStandardOutput", {"-P", "@/s.pid"}, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DaemonTimestamps, ::testing::ValuesIn(STAMPS),
                         test_support::case_name());

using DaemonLongStream = DaemonProgramTest;

TEST_F(DaemonLongStream, RandomLinesWithZeroBytesArriveByteIdentical) {
  const std::string input = test_support::random_lines(100 * 1000 * 1000, 10);
  test_support::write_file(path("input"), input);
  ASSERT_EQ(start({"-o", path("out"), "cat", path("input")}), 0) << stderr_text();
  ASSERT_GT(detached, 0);
  EXPECT_EQ(wait_exit(detached, 60000), 0);
  std::string out = read_if_exists(path("out"));
  EXPECT_EQ(out.size(), input.size());
  EXPECT_TRUE(out == input) << "the output file differs from the stream";
  EXPECT_EQ(stderr_text(), "");
}

using DaemonFatal = DaemonProgramTest;

TEST_F(DaemonFatal, AFailureInTheLoopRemovesThePidfilesAndEndsWithItsStatus) {
  // No descriptor left for the next child's pipe.  (Nor for the leak check
  // of a sanitizer build at the end, which would report that it cannot work.)
  test_support::spawn_options options;
  options.env = {"LSAN_OPTIONS=detect_leaks=0"};
  ASSERT_EQ(start({"-p", path("c.pid"), "-P", path("s.pid"), "-R", "1", "sh", "-c",
                   "while [ ! -e go ]; do sleep 0.02; done"},
                  options),
            0)
      << stderr_text();
  supervisor = test_support::wait_for_pid(path("s.pid"));
  ASSERT_GT(supervisor, 0);
  ASSERT_GT(test_support::wait_for_pid(path("c.pid")), 0);
  rlimit none{3, 3};
  ASSERT_EQ(prlimit(supervisor, RLIMIT_NOFILE, &none, nullptr), 0);
  test_support::write_file(path("go"), "");
  EXPECT_EQ(wait_exit(supervisor, LONG), 1);
  EXPECT_EQ(stderr_text(), "daemon: pipe: Too many open files\n");
  EXPECT_THAT(list_directory(dir.path()), ElementsAre("go"));
}

}  // namespace
