// The built supervisor's outputs when they fail or fill: a standard output
// whose reader stops, a file system that fills and is freed, and the
// rotation of the output file by size.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using test_support::shell_quoted;
using test_support::split;
using test_support::steady_seconds;
using test_support::wait_exit;
using test_support::wait_until;

constexpr int LONG = 20000;  // ms: generous waits for what must happen

// A child that prints the numbered lines FIRST to LAST - 1 as fast as awk
// can, each "line NNNNNNNNN" and padding to `width` bytes with its newline.
std::string numbered_lines(long first, long last, int width = 100) {
  return "awk 'BEGIN { pad = sprintf(\"%" + std::to_string(width - 16) +
         "s\", \"\"); gsub(/ /, \"p\", pad); for (i = " + std::to_string(first) + "; i < " +
         std::to_string(last) + "; i++) printf \"line %09d %s\\n\", i, pad }'";
}

// The numbers of `text`'s lines, each checked to be whole: -1 for a line
// that is not.
std::vector<long> numbers_of(const std::string& text, int width = 100) {
  std::vector<long> numbers;
  for (const std::string& line : split(text, '\n')) {
    bool whole = line.size() + 1 == static_cast<size_t>(width) && line.rfind("line ", 0) == 0 &&
                 line.find_first_not_of('p', 15) == std::string::npos;
    numbers.push_back(whole ? std::stol(line.substr(5, 9)) : -1);
  }
  return numbers;
}

std::vector<std::string> report_lines(const std::string& text) {
  return split(text, '\n');
}

// A standard output whose reader stops reading: the supervisor never waits
// for it.
class DaemonStuckOutput : public DaemonProgramTest {
 protected:
  // Starts `yes` under a supervisor whose standard output (and standard
  // error, with `stderr_too`) is a FIFO nobody reads, sends SIGTERM once it
  // is full and returns how long serving it took.
  double sigterm_with_output_stuck(bool stderr_too) {
    std::string fifo = streams / "fifo";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    test_support::spawn_options options;
    options.stdout_path = fifo;
    if (stderr_too) options.stderr_path = fifo;
    EXPECT_EQ(
        start({"-P", path("s.pid"), "-p", path("c.pid"), "sh", "-c", "exec yes line"}, options), 0);
    supervisor = test_support::wait_for_pid(path("s.pid"));
    child = test_support::wait_for_pid(path("c.pid"));
    usleep(500 * 1000);  // the pipe is full long before this
    EXPECT_TRUE(test_support::process_alive(supervisor));
    double took = test_support::seconds_to_serve_sigterm(supervisor, child);
    EXPECT_EQ(wait_exit(supervisor), 0);
    close(reader);
    return took;
  }
};

TEST_F(DaemonStuckOutput, SigtermIsServedAtOnceAndTheLossReportedTwice) {
  double took = sigterm_with_output_stuck(false);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, test_support::SIGTERM_SERVED_WITHIN) << "SIGTERM served after " << took << " s";
  std::vector<std::string> reports = report_lines(stderr_text());
  ASSERT_EQ(reports.size(), 2u) << stderr_text();
  EXPECT_EQ(reports[0],
            "daemon: standard output: write: Resource temporarily unavailable; lines are lost "
            "until it works again");
  EXPECT_THAT(reports[1],
              ::testing::MatchesRegex("daemon: standard output: [1-9][0-9]* lines lost"));
}

// Standard error on the same pipe (as under a service manager that takes
// both): the reports find no room either, and must not wait for it.
TEST_F(DaemonStuckOutput, WithStandardErrorOnTheSamePipeTheReportsDoNotWaitEither) {
  double took = sigterm_with_output_stuck(true);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, test_support::SIGTERM_SERVED_WITHIN) << "SIGTERM served after " << took << " s";
}

// A command that leaves a process holding its pipe at every start: past 16
// pipes the oldest is let go, with a warning that counts them.
using DaemonLeftOvers = DaemonProgramTest;

TEST_F(DaemonLeftOvers, PastSixteenPipesEachLetGoIsWarnedOfWithTheCount) {
  // Without a child pidfile: each child ends at once, emptying it.
  ASSERT_EQ(start({"-R", "1", "-P", path("s.pid"), "-o", path("out"), "sh", "-c",
                   "sleep 100 & echo started"}),
            0);
  supervisor = test_support::wait_for_pid(path("s.pid"));
  ASSERT_GT(supervisor, 0);
  ASSERT_TRUE(wait_until(
      [&] { return stderr_text().find("2 output pipes let go") != std::string::npos; }, 40000))
      << stderr_text();
  // Every start's line arrives, also those of the pipes let go.
  EXPECT_TRUE(wait_until(
      [&] { return test_support::count_of(read_if_exists(path("out")), "started\n") >= 18; },
      LONG));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  std::vector<std::string> reports = report_lines(stderr_text());
  ASSERT_GE(reports.size(), 2u);
  for (size_t i = 0; i < reports.size(); ++i)
    EXPECT_EQ(reports[i], "daemon: " + std::to_string(i + 1) +
                              " output pipes let go so far: processes the command left behind "
                              "hold more than 16");
}

// A file system of 1 MiB that fills and is freed: the file keeps only whole
// lines, a prefix of the sequence and its suffix after the free, and the
// loss is reported twice, naming the file and then counting the lines.
class DaemonFullDisk : public DaemonProgramTest {
 protected:
  // Starts the supervisor in a private mount namespace with a tmpfs of 1
  // MiB on `mount_point`; false with skip_reason set where refused.
  bool start_on_small_tmpfs(const std::string& mount_point, const std::vector<std::string>& args) {
    std::string script = "set -e; mount -t tmpfs -o size=1m tmpfs " + shell_quoted(mount_point) +
                         "; head -c 204800 /dev/zero > " + shell_quoted(mount_point + "/ballast") +
                         "; exec " + shell_quoted(DAEMON_BINARY);
    for (const auto& arg : args) script += " " + shell_quoted(arg);
    int status = start_command(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
    std::string err = stderr_text();
    if (status != 0 && (err.rfind("unshare: ", 0) == 0 || err.rfind("mount: ", 0) == 0)) {
      skip_reason = "no private mount namespace with a tmpfs here: " + err;
      return false;
    }
    EXPECT_EQ(status, 0) << err;
    return status == 0;
  }
  std::string skip_reason;
};

TEST_F(DaemonFullDisk, OnlyWholeLinesOneGapAndTwoReports) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mount_point = path("small");
  ASSERT_EQ(mkdir(mount_point.c_str(), 0700), 0);
  std::string out = mount_point + "/out";
  // 1.5 MB while the ballast takes 200 KiB, a pause, the ballast removed,
  // then 100 KB more, which fit.
  std::string script = numbered_lines(0, 15000) + "; sleep 1.2; rm " + shell_quoted(mount_point) +
                       "/ballast; " + numbered_lines(15000, 16000) + "; exec sleep 60";
  if (!start_on_small_tmpfs(mount_point, {"-P", path("s.pid"), "-o", out, "sh", "-c", script})) {
    if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
    FAIL() << stderr_text();
  }
  supervisor = test_support::wait_for_pid(path("s.pid"));
  ASSERT_GT(supervisor, 0);
  // The tmpfs is seen only in the supervisor's namespace.
  std::string seen = "/proc/" + std::to_string(supervisor) + "/root" + out;
  ASSERT_TRUE(wait_until([&] { return test_support::file_contains(seen, "line 000015999"); }, LONG))
      << stderr_text();
  std::vector<long> numbers = numbers_of(read_if_exists(seen));
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);

  size_t prefix = 0;
  while (prefix < numbers.size() && numbers[prefix] == static_cast<long>(prefix)) ++prefix;
  ASSERT_GT(prefix, 1000u);
  ASSERT_LT(prefix, 15000u);
  std::vector<long> suffix(numbers.begin() + static_cast<long>(prefix), numbers.end());
  ASSERT_EQ(suffix.size(), 1000u) << "one gap, and nothing but whole lines";
  for (size_t i = 0; i < suffix.size(); ++i) ASSERT_EQ(suffix[i], 15000 + static_cast<long>(i));
  std::vector<std::string> reports = report_lines(stderr_text());
  ASSERT_EQ(reports.size(), 2u) << stderr_text();
  EXPECT_EQ(
      reports[0],
      "daemon: " + out + ": write: No space left on device; lines are lost until it works again");
  EXPECT_EQ(reports[1], "daemon: " + out + ": " + std::to_string(15000 - prefix) + " lines lost");
}

// Rotation by size.
class DaemonRotation : public DaemonProgramTest {
 protected:
  // The output files in the working directory, by name.
  std::vector<std::string> output_files() {
    std::vector<std::string> names;
    for (const std::string& name : test_support::list_directory(dir.path()))
      if (name.rfind("out", 0) == 0) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }
  // The files from the oldest, FILE.count, to FILE, joined.
  std::string joined(int count) {
    std::string all;
    for (int n = count; n >= 1; --n) all += read_if_exists(path("out." + std::to_string(n)));
    return all + read_if_exists(path("out"));
  }
  void run_to_end(const std::vector<std::string>& args) {
    ASSERT_EQ(start(args), 0) << stderr_text();
    ASSERT_GT(detached, 0);
    EXPECT_EQ(wait_exit(detached, 60000), 0);
  }
};

// Each file at most the size, ending on a newline; together the last lines
// of the sequence up to its end.
void expect_tail_of_sequence(const std::vector<std::string>& files, long last, int width) {
  std::vector<long> numbers;
  for (const std::string& text : files) {
    EXPECT_LE(text.size(), 1u << 20);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (long number : numbers_of(text, width)) numbers.push_back(number);
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), last - 1);
  for (size_t i = 1; i < numbers.size(); ++i)
    ASSERT_EQ(numbers[i], numbers[i - 1] + 1) << "line " << i;
}

// Takes the stamps off each line ("^" marks none expected).
std::string unstamped(const std::string& text) {
  static const std::regex STAMP("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z ");
  std::string plain;
  for (const std::string& line : split(text, '\n')) {
    EXPECT_TRUE(std::regex_search(line, STAMP)) << line;
    plain += line.substr(28) + "\n";
  }
  return plain;
}

struct rotation_case {
  const char* name;
  bool stamps;
};

class DaemonSizeRotation : public DaemonRotation,
                           public ::testing::WithParamInterface<rotation_case> {};

TEST_P(DaemonSizeRotation, KeepsExactlyTheNewestFilesEachAtMostTheSize) {
  constexpr long LINES = 270000;  // 27 MB
  std::vector<std::string> args{"--output-max-size=1M", "--output-keep=3", "-o", path("out")};
  if (GetParam().stamps) args.push_back("--timestamps");
  args.insert(args.end(), {"sh", "-c", numbered_lines(0, LINES)});
  run_to_end(args);
  EXPECT_EQ(output_files(), (std::vector<std::string>{"out", "out.1", "out.2", "out.3"}));
  std::vector<std::string> files;
  for (const char* name : {"out.3", "out.2", "out.1", "out"}) {
    std::string text = read_if_exists(path(name));
    EXPECT_LE(text.size(), 1u << 20) << name;
    files.push_back(GetParam().stamps ? unstamped(text) : text);
  }
  expect_tail_of_sequence(files, LINES, 100);
  EXPECT_EQ(stderr_text(), "");
}

const rotation_case ROTATIONS[] = {{"Plain", false}, {"Timestamps", true}};

INSTANTIATE_TEST_SUITE_P(Table, DaemonSizeRotation, ::testing::ValuesIn(ROTATIONS),
                         test_support::case_name());

// A line longer than the size: never split across files, it stays in the
// file its first piece went to, which is rotated before the next line.
struct long_line_case {
  const char* name;
  const char* size;
  std::string printed;
  std::vector<std::string> files;  // out.N down to out
};

const std::string LINE_OF_5000 = std::string(5000, 'x') + "\n";
const std::string LINE_OF_2000 = std::string(2000, 'y') + "\n";
const std::string LINE_OF_10000 = std::string(10000, 'z') + "\n";

const long_line_case LONG_LINES[] = {
    // Its first piece (4095 bytes) would take the file past the size.
    {"FirstPieceDoesNotFit",
     "1k",
     "a\nb\n" + LINE_OF_5000 + "c\n",
     {"a\nb\n", LINE_OF_5000, "c\n"}},
    // One piece, longer than the size: a file of its own.
    {"OnePieceLongerThanTheSize", "1k", "a\n" + LINE_OF_2000 + "c\n", {"a\n", LINE_OF_2000, "c\n"}},
    // Its first piece fits: the line begins, and ends, in the current file.
    {"FirstPieceFits", "8k", "a\n" + LINE_OF_10000 + "c\n", {"a\n" + LINE_OF_10000, "c\n"}},
};

class DaemonLongLineRotation : public DaemonRotation,
                               public ::testing::WithParamInterface<long_line_case> {};

TEST_P(DaemonLongLineRotation, StaysInTheFileItsFirstPieceWentTo) {
  const long_line_case& c = GetParam();
  test_support::write_file(path("printed"), c.printed);
  run_to_end(
      {std::string("--output-max-size=") + c.size, "-o", path("out"), "cat", path("printed")});
  std::vector<std::string> expected_names{"out"};
  for (size_t n = 1; n < c.files.size(); ++n) expected_names.push_back("out." + std::to_string(n));
  EXPECT_EQ(output_files(), expected_names);
  for (size_t i = 0; i < c.files.size(); ++i) {
    size_t n = c.files.size() - 1 - i;
    std::string name = n == 0 ? "out" : "out." + std::to_string(n);
    EXPECT_TRUE(read_if_exists(path(name)) == c.files[i]) << name;
  }
  EXPECT_EQ(stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonLongLineRotation, ::testing::ValuesIn(LONG_LINES),
                         test_support::case_name());

// -c after the start: every file of a relative -o, the rotated ones too,
// is made in the directory the first one was opened in, none in the root.
TEST_F(DaemonRotation, WithChangeDirARelativeFileRotatesBesideTheFirst) {
  // A name of this test's own, that nothing else puts in the root.
  std::string name = "out-" + dir.path().substr(dir.path().rfind('/') + 1);
  run_to_end({"-c", "--output-max-size=1k", "--output-keep=2", "-o", name, "sh", "-c",
              numbered_lines(0, 25)});
  EXPECT_EQ(output_files(), (std::vector<std::string>{name, name + ".1", name + ".2"}));
  expect_tail_of_sequence({read_if_exists(path(name + ".2")), read_if_exists(path(name + ".1")),
                           read_if_exists(path(name))},
                          25, 100);
  for (const std::string& in_root : {"/" + name, "/" + name + ".1", "/" + name + ".2"})
    EXPECT_FALSE(test_support::path_exists(in_root)) << in_root;
  EXPECT_EQ(stderr_text(), "");
}

TEST_F(DaemonRotation, ZeroKeepsNoOldFile) {
  run_to_end({"--output-max-size=1k", "--output-keep=0", "-o", path("out"), "sh", "-c",
              numbered_lines(0, 25)});
  EXPECT_EQ(output_files(), std::vector<std::string>{"out"});
  expect_tail_of_sequence({read_if_exists(path("out"))}, 25, 100);
  EXPECT_EQ(read_if_exists(path("out")).size(), 500u) << "20 lines went with the old files";
}

TEST_F(DaemonRotation, TheNewFileHasTheModeOfTheOld) {
  test_support::write_file(path("out"), "", 0640);
  ASSERT_EQ(chmod(path("out").c_str(), 0640), 0);
  run_to_end({"--output-max-size=1k", "-o", path("out"), "sh", "-c", numbered_lines(0, 25)});
  struct stat status;
  ASSERT_EQ(stat(path("out").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(DaemonRotation, SighupUnderAFloodLosesAndDoublesNothing) {
  constexpr long LINES = 200000;
  start_supervised({"-H", "--output-max-size=64k", "--output-keep=1000", "-o", path("out"), "sh",
                    "-c", "sleep 0.2; " + numbered_lines(0, LINES, 40) + "; exec sleep 60"});
  int hangups = 0;
  wait_until(
      [&] {
        kill(supervisor, SIGHUP);
        ++hangups;
        return test_support::file_contains(path("out"), "line 000199999");
      },
      LONG);
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  EXPECT_GT(hangups, 5);
  size_t old_files = output_files().size() - 1;
  EXPECT_GT(old_files, 50u);
  std::vector<long> numbers = numbers_of(joined(static_cast<int>(old_files)), 40);
  ASSERT_EQ(numbers.size(), static_cast<size_t>(LINES));
  for (long i = 0; i < LINES; ++i) ASSERT_EQ(numbers[static_cast<size_t>(i)], i);
  EXPECT_EQ(stderr_text(), "");
}

TEST_F(DaemonRotation, ADirectoryInTheWayIsReportedAndTheOutputGoesOn) {
  ASSERT_EQ(mkdir(path("out.1").c_str(), 0700), 0);  // in the way of the old file
  run_to_end({"--output-max-size=1k", "--output-keep=1", "-o", path("out"), "sh", "-c",
              numbered_lines(0, 25)});
  expect_tail_of_sequence({read_if_exists(path("out"))}, 25, 100);
  EXPECT_EQ(read_if_exists(path("out")).size(), 2500u) << "every line, in the file in use";
  std::vector<std::string> reports = report_lines(stderr_text());
  // Tried again once the file has grown by the size once more: the rest of
  // the lines may come in one read or more.
  ASSERT_GE(reports.size(), 1u);
  ASSERT_LE(reports.size(), 2u) << stderr_text();
  for (const std::string& report : reports)
    EXPECT_EQ(report, "daemon: " + path("out.1") + ": unlink: Is a directory");
}

}  // namespace
