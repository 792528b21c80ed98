// The relay to syslog for real.  In a private mount namespace a temporary
// directory is mounted over /dev holding this test's own datagram socket as
// "log" (and the null, zero and urandom devices), so the C library's syslog
// talks to the test.  Nothing is ever created in the real /dev.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using test_support::shell_quoted;
using test_support::temp_dir;

// One message as the C library sends it: "<PRI>TIMESTAMP TAG[PID]: TEXT".
struct syslog_message {
  int priority = -1;
  std::string tag;
  long pid = -1;
  std::string text;  // without a final newline
};

bool parse(const std::string& datagram, syslog_message* message) {
  if (datagram.empty() || datagram[0] != '<') return false;
  std::size_t close = datagram.find('>');
  if (close == std::string::npos) return false;
  message->priority = std::stoi(datagram.substr(1, close - 1));
  // The timestamp "Mmm dd hh:mm:ss " has a fixed width.
  std::size_t tag_start = close + 1 + 16;
  std::size_t bracket = datagram.find('[', tag_start);
  std::size_t end = datagram.find("]: ", bracket);
  if (tag_start > datagram.size() || bracket == std::string::npos || end == std::string::npos)
    return false;
  message->tag = datagram.substr(tag_start, bracket - tag_start);
  message->pid = std::stol(datagram.substr(bracket + 1, end - bracket - 1));
  message->text = datagram.substr(end + 3);
  if (!message->text.empty() && message->text.back() == '\n') message->text.pop_back();
  return true;
}

class DaemonSyslogTest : public DaemonProgramTest {
 protected:
  temp_dir devices;  // mounted over /dev inside the namespace
  int log_socket = -1;

  void SetUp() override {
    if (!test_support::running_as_root()) GTEST_SKIP() << "mounting over /dev needs root";
    log_socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(log_socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string log_path = devices / "log";
    ASSERT_LT(log_path.size(), sizeof address.sun_path);
    log_path.copy(address.sun_path, log_path.size());
    ASSERT_EQ(bind(log_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int buffer = 4 << 20;
    setsockopt(log_socket, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    for (const char* device : {"null", "zero", "urandom"})
      test_support::write_file(devices / device, "", 0644);
  }

  void TearDown() override {
    if (log_socket >= 0) close(log_socket);
  }

  // Runs the program with `args` inside the namespace and returns the status
  // of the process it started; sets skip_reason where the namespace or the
  // mounts are refused.
  int run_in_namespace(const std::vector<std::string>& args) {
    std::string script = "set -e";
    for (const char* device : {"null", "zero", "urandom"})
      script += "; mount --bind /dev/" + std::string(device) + " " + shell_quoted(devices / device);
    script += "; mount --rbind " + shell_quoted(devices.path()) + " /dev; exec " +
              shell_quoted(DAEMON_BINARY);
    for (const auto& arg : args) script += " " + shell_quoted(arg);
    int status = start_command(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script});
    std::string err = stderr_text();
    if (status != 0 && (err.rfind("unshare: ", 0) == 0 || err.rfind("mount: ", 0) == 0 ||
                        err.rfind("/bin/sh: ", 0) == 0))
      skip_reason = "no private mount namespace here: " + err;
    return status;
  }

  // Starts a supervisor in the namespace; false when it did not start.
  bool start_in_namespace(const std::vector<std::string>& args) {
    int status = run_in_namespace(args);
    if (!skip_reason.empty()) return false;
    EXPECT_EQ(status, 0) << stderr_text();
    return status == 0 && detached > 0;
  }
  std::string skip_reason;

  // True when a message waits (asked after the supervisor's end).
  bool pending() {
    pollfd ready{log_socket, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
  }

  // Collects `count` messages, or what arrived within the wait.
  std::vector<std::string> receive(std::size_t count) {
    std::vector<std::string> datagrams;
    while (datagrams.size() < count) {
      pollfd ready{log_socket, POLLIN, 0};
      if (poll(&ready, 1, 15000) <= 0) break;
      char buffer[65536];
      ssize_t length = recv(log_socket, buffer, sizeof buffer, 0);
      if (length < 0) break;
      datagrams.emplace_back(buffer, static_cast<std::size_t>(length));
    }
    return datagrams;
  }
};

#define START_OR_SKIP(args)                                  \
  do {                                                       \
    if (!start_in_namespace(args)) {                         \
      if (!skip_reason.empty()) GTEST_SKIP() << skip_reason; \
      FAIL() << "did not start: " << stderr_text();          \
    }                                                        \
  } while (false)

struct route_case {
  const char* name;
  std::vector<std::string> options;
  int priority;  // facility and level as they arrive
  std::string tag;
};

const route_case ROUTES[] = {
    {"Defaults", {"-S"}, 24 + 5, "daemon"},
    {"TagAloneSwitchesItOn", {"-T", "web"}, 24 + 5, "web"},
    {"LevelAndFacility", {"-s", "err", "-l", "local3"}, 152 + 3, "daemon"},
    {"LongForms", {"--syslog-priority=warning", "--syslog-facility", "authpriv"}, 80 + 4, "daemon"},
    {"FacilityTheLibraryDoesNotName", {"-l", "ntp", "-s", "debug", "-T", "t2"}, 96 + 7, "t2"},
    {"Mark", {"-l", "mark", "-s", "info"}, 192 + 6, "daemon"},
    {"LevelZero", {"-l", "auth", "-s", "panic"}, 32 + 0, "daemon"},
    // 16 lies in the facility bits, so the library adds no facility.
    {"NoneIsSixteen", {"-s", "none"}, 16, "daemon"},
    // Syslog stamps the messages itself.
    {"TimestampsLeaveThemAsTheyAre", {"-S", "--timestamps"}, 24 + 5, "daemon"},
};

class DaemonSyslog : public DaemonSyslogTest, public ::testing::WithParamInterface<route_case> {};

TEST_P(DaemonSyslog, OneMessagePerLineWithPriorityTagAndSupervisorPid) {
  const route_case& route = GetParam();
  test_support::write_file(path("printed"), "one\ntwo\nthree\n");
  std::vector<std::string> args = route.options;
  args.insert(args.end(), {"cat", path("printed")});
  START_OR_SKIP(args);
  supervisor = detached;

  std::vector<std::string> datagrams = receive(3);
  ASSERT_EQ(datagrams.size(), 3u);
  const char* lines[] = {"one", "two", "three"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(datagrams[i]);
    syslog_message message;
    ASSERT_TRUE(parse(datagrams[i], &message));
    EXPECT_EQ(message.priority, route.priority);
    EXPECT_EQ(message.tag, route.tag);
    EXPECT_EQ(message.pid, supervisor);
    EXPECT_EQ(message.text, lines[i]);
  }
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
  EXPECT_EQ(stdout_text(), "") << "syslog in use, yet printed";
  EXPECT_FALSE(pending()) << "more messages than lines";
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonSyslog, ::testing::ValuesIn(ROUTES),
                         test_support::case_name());

using DaemonSyslogPieces = DaemonSyslogTest;

TEST_F(DaemonSyslogPieces, CutsLongLinesAndZeroBytesButTheFileGetsAll) {
  std::string printed = std::string("a\0b\n", 4) + std::string(10000, 'x') + "\n" + "tail";
  test_support::write_file(path("printed"), printed);
  START_OR_SKIP((std::vector<std::string>{"-S", "-o", path("out"), "cat", path("printed")}));
  supervisor = detached;

  std::vector<std::string> expected = {"a", std::string(4095, 'x'), std::string(4095, 'x'),
                                       std::string(10000 - 2 * 4095, 'x'), "tail"};
  std::vector<std::string> datagrams = receive(expected.size());
  ASSERT_EQ(datagrams.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    syslog_message message;
    ASSERT_TRUE(parse(datagrams[i], &message)) << datagrams[i];
    EXPECT_EQ(message.text, expected[i]) << "piece " << i;
    EXPECT_EQ(message.pid, supervisor);
  }
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
  EXPECT_FALSE(pending()) << "more messages than pieces";
  EXPECT_EQ(read_if_exists(path("out")), printed);
  EXPECT_EQ(stdout_text(), "");
}

// The pieces syslog gets of `stream`: lines with their newline, at most
// 4095 bytes each, each cut at its first zero byte; as received, without a
// final newline.
std::vector<std::string> syslog_pieces_of(const std::string& stream) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t newline = stream.find('\n', at);
    std::size_t end =
        std::min(newline == std::string::npos ? stream.size() : newline + 1, at + 4095);
    std::string piece = stream.substr(at, end - at);
    piece = piece.substr(0, piece.find('\0'));
    if (!piece.empty() && piece.back() == '\n') piece.pop_back();
    pieces.push_back(piece);
    at = end;
  }
  return pieces;
}

// The counts of the "N lines lost" reports in `text`, added up.
std::size_t reported_losses(const std::string& text, const std::string& name) {
  std::size_t total = 0;
  std::string prefix = "daemon: " + name + ": ";
  for (const std::string& line : test_support::split(text, '\n')) {
    if (line.rfind(prefix, 0) != 0 || line.find(" lines lost") == std::string::npos) continue;
    total += std::stoul(line.substr(prefix.size()));
  }
  return total;
}

// Syslog never holds the relay up: what the listener is too slow for is
// dropped, counted and reported; what arrives comes in its order, and the
// file gets everything.
TEST_F(DaemonSyslogPieces, ALongRandomStreamArrivesInItsPiecesOrIsCountedAndWholeInTheFile) {
  const std::string input = test_support::random_lines(100 * 1000 * 1000, 11);
  test_support::write_file(path("printed"), input);
  START_OR_SKIP((std::vector<std::string>{"-S", "-o", path("out"), "cat", path("printed")}));
  supervisor = detached;
  const std::vector<std::string> expected = syslog_pieces_of(input);
  std::size_t next = 0;  // the first expected piece not yet matched
  std::size_t received = 0;
  std::string first_mismatch;
  for (;;) {
    std::vector<std::string> datagrams = receive(1);
    if (datagrams.empty()) break;
    ++received;
    syslog_message message;
    if (!parse(datagrams[0], &message)) {
      first_mismatch = "unparsed: " + datagrams[0].substr(0, 80);
      break;
    }
    while (next < expected.size() && expected[next] != message.text) ++next;
    if (next == expected.size()) {
      first_mismatch = "out of order: " + datagrams[0].substr(0, 80);
      break;
    }
    ++next;
  }
  EXPECT_EQ(first_mismatch, "");
  EXPECT_EQ(test_support::wait_exit(supervisor, 60000), 0);
  EXPECT_EQ(received + reported_losses(stderr_text(), "syslog"), expected.size()) << stderr_text();
  EXPECT_TRUE(read_if_exists(path("out")) == input) << "the output file differs from the stream";
}

// A refused command line never connects to syslog.  The socket here is a
// stream socket, which the C library falls back to after its datagram attempt,
// so a connection shows as one waiting to be accepted.
struct connection_case {
  const char* name;
  std::vector<std::string> args;  // "@" stands for the working directory
  int status;
  bool connects;
};

const connection_case CONNECTIONS[] = {
    {"BadMask", {"-S", "-m", "9", "true"}, 6, false},
    {"BadDelay", {"-T", "tag", "-R", "0", "true"}, 6, false},
    {"BadPriority", {"-S", "-s", "loud", "true"}, 4, false},
    {"BadFacility", {"-s", "err", "-l", "nope", "true"}, 5, false},
    {"NoCommand", {"-S"}, 1, false},
    {"Help", {"-S", "-h"}, 0, false},
    {"OutputFileRefused", {"-S", "-o", "@/none/out", "true"}, 7, false},
    // The control: syslog is opened before the pidfiles, so this one connects.
    {"ChildPidfileRefused", {"-S", "-p", "@/none/c.pid", "true"}, 2, true},
};

class DaemonSyslogConnection : public DaemonSyslogTest,
                               public ::testing::WithParamInterface<connection_case> {};

TEST_P(DaemonSyslogConnection, OnlyAfterTheCommandLineWasAccepted) {
  ASSERT_EQ(close(log_socket), 0);
  log_socket = -1;
  ASSERT_EQ(unlink((devices / "log").c_str()), 0);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  log_socket = listener;  // closed by TearDown
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string log_path = devices / "log";
  log_path.copy(address.sun_path, log_path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);

  std::vector<std::string> args;
  for (std::string arg : GetParam().args) {
    if (auto at = arg.find('@'); at != std::string::npos) arg.replace(at, 1, dir.path());
    args.push_back(arg);
  }
  int status = run_in_namespace(args);
  if (!skip_reason.empty()) GTEST_SKIP() << skip_reason;
  EXPECT_EQ(status, GetParam().status) << stderr_text();
  EXPECT_EQ(detached, 0);
  EXPECT_EQ(pending(), GetParam().connects);
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonSyslogConnection, ::testing::ValuesIn(CONNECTIONS),
                         test_support::case_name());

// A listener that stops reading: its socket fills, and the supervisor goes
// on without waiting for it, signals served at once.
using DaemonSyslogStuck = DaemonSyslogTest;

TEST_F(DaemonSyslogStuck, SigtermIsServedAtOnceAndTheLossReportedTwice) {
  START_OR_SKIP((std::vector<std::string>{"-S", "-p", path("c.pid"), "sh", "-c", "exec yes line"}));
  supervisor = detached;
  child = test_support::wait_for_pid(path("c.pid"));
  ASSERT_GT(child, 0);
  // The socket is full long before this; the relay goes on reading.
  usleep(500 * 1000);
  ASSERT_TRUE(test_support::process_alive(supervisor));
  double took = test_support::seconds_to_serve_sigterm(supervisor, child);
  EXPECT_GE(took, 0);
  EXPECT_LT(took, test_support::SIGTERM_SERVED_WITHIN) << "SIGTERM served after " << took << " s";
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
  std::vector<std::string> reports = test_support::split(stderr_text(), '\n');
  ASSERT_EQ(reports.size(), 2u) << stderr_text();
  EXPECT_EQ(reports[0],
            "daemon: syslog: send: Resource temporarily unavailable; lines are lost until it "
            "works again");
  EXPECT_THAT(reports[1], ::testing::MatchesRegex("daemon: syslog: [1-9][0-9]* lines lost"));
}

TEST_F(DaemonSyslogStuck, WithoutListenerOneReportAndEveryLineCounted) {
  ASSERT_EQ(unlink((devices / "log").c_str()), 0);
  START_OR_SKIP((std::vector<std::string>{"-S", "seq", "200000"}));
  supervisor = detached;
  EXPECT_EQ(test_support::wait_exit(supervisor), 0);
  EXPECT_EQ(stderr_text(),
            "daemon: syslog: connect: No such file or directory; lines are lost until it works "
            "again\n"
            "daemon: syslog: 200000 lines lost\n");
}

}  // namespace
