// Outputs slower than the command: the supervisor keeps what they cannot
// take and stops reading until they can, so the command waits instead of its
// lines being lost; it still serves SIGTERM, and loses lines only where
// waiting cannot help, each of them counted.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::PrintTo;  // table cases show as their names
using test_support::steady_seconds;

constexpr long FLOOD_LINES = 100000;

// FLOOD_LINES lines of 70 bytes, numbered, as the command writes them.
std::string flood(long lines = FLOOD_LINES) {
  std::string text;
  text.reserve(static_cast<size_t>(lines) * 70);
  for (long n = 1; n <= lines; ++n) {
    std::string number = std::to_string(n);
    text += std::string(69 - number.size(), '0') + number + "\n";
  }
  return text;
}

// The shell command that writes them.
std::string flood_command(long lines = FLOOD_LINES) {
  return "seq -f %069g 1 " + std::to_string(lines);
}

// The counts of the "NAME: N lines lost" reports in `text`, added up.
long reported_lost(const std::string& text, const std::string& name) {
  long lost = 0;
  std::string prefix = "daemon: " + name + ": ";
  for (const std::string& line : test_support::split_lines(text)) {
    if (line.rfind(prefix, 0) != 0 || line.find(" lines lost") == std::string::npos) continue;
    lost += std::atol(line.c_str() + prefix.size());
  }
  return lost;
}

// A pipe the test reads as the supervisor's standard output.
struct output_pipe_ends {
  int read_end = -1;
  int write_end = -1;
  output_pipe_ends() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) test_support::fail_errno("pipe2");
    read_end = fds[0];
    write_end = fds[1];
    // One page: full at once, the supervisor must wait for the reader.
    fcntl(write_end, F_SETPIPE_SZ, 4096);
  }
  ~output_pipe_ends() {
    close_write_end();
    if (read_end >= 0) close(read_end);
  }
  void close_write_end() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
  // Reads until end of file (or 60 s), pausing `pause_us` after each read.
  std::string read_all(useconds_t pause_us) const {
    std::string got;
    double deadline = steady_seconds() + 60;
    char buffer[4096];
    while (steady_seconds() < deadline) {
      pollfd ready{read_end, POLLIN, 0};
      if (poll(&ready, 1, 1000) <= 0) continue;
      ssize_t length = read(read_end, buffer, sizeof buffer);
      if (length <= 0) break;
      got.append(buffer, static_cast<size_t>(length));
      if (pause_us > 0) usleep(pause_us);
    }
    return got;
  }
  // What is there now, without waiting.
  std::string read_ready() const {
    std::string got;
    char buffer[4096];
    for (;;) {
      pollfd ready{read_end, POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0) break;
      ssize_t length = read(read_end, buffer, sizeof buffer);
      if (length <= 0) break;
      got.append(buffer, static_cast<size_t>(length));
    }
    return got;
  }
};

class DaemonBackpressure : public DaemonProgramTest {
 protected:
  // Starts `daemon ARGS` with standard output on `out` (standard error to
  // its file); returns its pid.  ARGS must ask for a supervisor (-P, -p),
  // else the command is executed in its place, writing `out` itself.
  pid_t spawn_on(const output_pipe_ends& out, const std::vector<std::string>& args,
                 test_support::spawn_options options = {}) {
    std::vector<std::string> argv{DAEMON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    options.cwd = dir.path();
    options.stdout_fd = out.write_end;
    options.stderr_path = stderr_path();
    return test_support::spawn_program(argv, options);
  }
};

TEST_F(DaemonBackpressure, ASlowPipeReaderGetsEveryLineInOrder) {
  output_pipe_ends out;
  pid_t daemon = spawn_on(out, {"--foreground", "-P", path("s.pid"), "sh", "-c", flood_command()});
  out.close_write_end();
  std::string got = out.read_all(100);
  EXPECT_EQ(test_support::wait_exit(daemon, 60000), 0);
  EXPECT_TRUE(got == flood()) << got.size() << " bytes of " << flood().size();
  EXPECT_EQ(stderr_text(), "") << "nothing lost, nothing to report";
}

// The syslog socket is one end of a datagram pair of the test's
// (support/log_socket.cc), read slowly.
TEST_F(DaemonBackpressure, ASlowSyslogReceiverGetsEveryLineInOrder) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  output_pipe_ends out;
  test_support::spawn_options options;
  options.fd3 = pair[0];
  options.env = {"LD_PRELOAD=" LOG_SOCKET_SHIM, "LOG_SOCKET_FD=3",
                 "ASAN_OPTIONS=verify_asan_link_order=0"};
  pid_t daemon = spawn_on(out, {"--foreground", "-S", "sh", "-c", flood_command()}, options);
  close(pair[0]);
  std::vector<std::string> texts;
  std::vector<char> message(65536);
  double deadline = steady_seconds() + 60;
  while (texts.size() < static_cast<size_t>(FLOOD_LINES) && steady_seconds() < deadline) {
    pollfd ready{pair[1], POLLIN, 0};
    if (poll(&ready, 1, 1000) <= 0) continue;
    ssize_t length = recv(pair[1], message.data(), message.size(), 0);
    ASSERT_GT(length, 0);
    std::string datagram(message.data(), static_cast<size_t>(length));
    size_t text = datagram.find("]: ");
    ASSERT_NE(text, std::string::npos) << datagram;
    texts.push_back(datagram.substr(text + 3));
    if (texts.size() % 64 == 0) usleep(200);  // slower than the command writes
  }
  EXPECT_EQ(test_support::wait_exit(daemon, 60000), 0);
  close(pair[1]);
  ASSERT_EQ(texts.size(), static_cast<size_t>(FLOOD_LINES)) << stderr_text();
  std::string joined;
  for (const std::string& text : texts) joined += text;
  EXPECT_TRUE(joined == flood()) << "the lines arrive whole and in order";
  EXPECT_EQ(stderr_text(), "");
}

// A reader that stops: the command's lines are all taken from it (fewer
// than the pipe and the queue hold, or any number once the stall passed);
// SIGTERM is served at once, and every line the reader did not get is
// counted lost, exactly.
struct stopped_reader_case {
  const char* name;
  std::vector<std::string> options;
  long lines;
  double done_after;  // the command could not end before: the stall had to pass
};

class DaemonStoppedReader : public DaemonBackpressure,
                            public ::testing::WithParamInterface<stopped_reader_case> {};

TEST_P(DaemonStoppedReader, SigtermIsServedAndEveryLineNotReadIsCountedLost) {
  const stopped_reader_case& c = GetParam();
  const long LINES = c.lines;
  output_pipe_ends out;
  std::vector<std::string> args{"--foreground", "-p", path("c.pid")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"sh", "-c",
                           flood_command(LINES) + "; : > '" + path("done") + "'; exec sleep 1000"});
  double started = steady_seconds();
  pid_t daemon = spawn_on(out, args);
  ASSERT_TRUE(test_support::wait_until([&] { return test_support::path_exists(path("done")); },
                                       30000))
      << "the command could not write its lines";
  EXPECT_GE(steady_seconds() - started, c.done_after);
  child = 0;
  ASSERT_TRUE(test_support::wait_until([&] {
    child = test_support::wait_for_pid(path("c.pid"));
    return child > 0 && test_support::comm_of(child) == "sleep\n";
  }));
  double took = test_support::seconds_to_serve_sigterm(daemon, child);
  EXPECT_GE(took, 0);
  // Served within a few milliseconds; the bound leaves room for a loaded
  // machine and the sanitizers.
  EXPECT_LT(took, test_support::SIGTERM_SERVED_WITHIN) << "SIGTERM served after " << took << " s";
  EXPECT_EQ(test_support::wait_exit(daemon, 20000), 0);
  std::string got = out.read_ready();
  long whole = static_cast<long>(test_support::count_of(got, "\n"));
  EXPECT_TRUE(flood(LINES).compare(0, got.size(), got) == 0) << "what arrived is the beginning";
  EXPECT_EQ(reported_lost(stderr_text(), "standard output"), LINES - whole) << stderr_text();
}

const stopped_reader_case STOPPED_READERS[] = {
    {"WaitedForUntilTheStop", {}, 10000, 0},
    {"DroppedPastTheStall", {"--output-stall=2"}, FLOOD_LINES, 2.0},
};

INSTANTIATE_TEST_SUITE_P(Stalls, DaemonStoppedReader, ::testing::ValuesIn(STOPPED_READERS),
                         test_support::case_name());

// A job of the command floods on through a stop into a slow reader, or
// only begins after the command has ended: the supervisor relays until the
// job's pipe is closed, and every line arrives.
struct flood_stop_case {
  const char* name;
  bool stop_group;    // the job gets the SIGTERM too (and ignores it)
  const char* first;  // what the job does before its lines
};

class DaemonFloodThroughStop : public DaemonBackpressure,
                               public ::testing::WithParamInterface<flood_stop_case> {};

TEST_P(DaemonFloodThroughStop, EveryLineOfTheJobArrives) {
  output_pipe_ends out;
  std::vector<std::string> args{"--foreground", "-P", path("s.pid"), "--stop-timeout", "30"};
  if (GetParam().stop_group) args.push_back("--stop-group");
  args.insert(args.end(), {"sh", "-c",
                           "(trap '' TERM; " + std::string(GetParam().first) + flood_command() +
                               ") & : > '" + path("started") + "'; wait"});
  pid_t daemon = spawn_on(out, args);
  out.close_write_end();
  ASSERT_TRUE(test_support::wait_until(
      [&] { return test_support::path_exists(path("started")); }, 20000));
  // Some lines are through, the job is held by the reader that has not read.
  usleep(100 * 1000);
  ASSERT_EQ(kill(daemon, SIGTERM), 0);
  std::string got = out.read_all(100);
  EXPECT_EQ(test_support::wait_exit(daemon, 60000), 0);
  EXPECT_TRUE(got == flood()) << got.size() << " bytes of " << flood().size();
  EXPECT_EQ(stderr_text(), "");
}

const flood_stop_case FLOOD_STOPS[] = {
    {"JobOutsideTheSignal", false, ""},
    {"StopGroup", true, ""},
    {"JobBeginsAfterTheCommandEnded", false, "sleep 1; "},
};

INSTANTIATE_TEST_SUITE_P(Stops, DaemonFloodThroughStop, ::testing::ValuesIn(FLOOD_STOPS),
                         test_support::case_name());

// Without /proc (a tmpfs over it, in a mount namespace of its own) standard
// output is still written without waiting: a stopped reader never holds
// the supervisor.
TEST_F(DaemonBackpressure, WithoutProcAStoppedReaderDoesNotHoldTheSupervisor) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "mounting over /proc needs root";
  output_pipe_ends out;
  std::string script = "mount -t tmpfs none /proc && [ ! -e /proc/self ] && exec " +
                       test_support::shell_quoted(DAEMON_BINARY) + " --foreground -p " +
                       test_support::shell_quoted(path("c.pid")) + " sh -c 'exec yes line'";
  test_support::spawn_options options;
  options.cwd = dir.path();
  options.stdout_fd = out.write_end;
  options.stderr_path = stderr_path();
  pid_t daemon = test_support::spawn_program(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script}, options);
  child = test_support::wait_for_pid(path("c.pid"));
  if (child == 0) {
    int status = test_support::wait_exit(daemon);
    std::string err = stderr_text();
    if (status != 0 && (err.rfind("unshare: ", 0) == 0 || err.rfind("mount: ", 0) == 0))
      GTEST_SKIP() << "no mount namespace with /proc covered here: " << err;
    FAIL() << "the supervisor did not start (status " << status << "): " << err;
  }
  usleep(300 * 1000);  // the pipe is full long before this
  ASSERT_TRUE(test_support::process_alive(daemon));
  double took = test_support::seconds_to_serve_sigterm(daemon, child);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, test_support::SIGTERM_SERVED_WITHIN) << "SIGTERM served after " << took << " s";
  int status = test_support::wait_exit(daemon, 20000);
#ifdef __SANITIZE_ADDRESS__
  // The leak check at the end needs /proc (and so do its options): it fails
  // with a status of its own.
  EXPECT_NE(status, -1);
#else
  EXPECT_EQ(status, 0) << stderr_text();
#endif
  EXPECT_GT(reported_lost(stderr_text(), "standard output"), 0) << stderr_text();
}

}  // namespace
