// The relay on real pipes: how the child's output is cut into pieces and
// where each piece goes.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/relay.h"
#include "platform/err.h"
#include "platform/event_loop.h"
#include "support/case_names.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

std::vector<std::string> syslog_pieces;
std::vector<int> syslog_priorities;

void capture_syslog(int priority, const char* format, ...) {
  char text[2 * LBUF_SIZE];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  syslog_pieces.emplace_back(text, length < 0 ? 0 : static_cast<size_t>(length));
  syslog_priorities.push_back(priority);
}

// Reads every record of a SOCK_SEQPACKET socket: one record per write, so the
// "output file" shows each piece as written.
std::vector<std::string> records(int fd) {
  std::vector<std::string> out;
  for (;;) {
    char text[2 * LBUF_SIZE];
    ssize_t got = recv(fd, text, sizeof text, MSG_DONTWAIT);
    if (got < 0) break;
    out.emplace_back(text, static_cast<size_t>(got));
  }
  return out;
}

// True when the loop has an event waiting: its epoll descriptor is readable.
bool has_event(const event_loop& loop) {
  pollfd ready{loop.epoll_fd, POLLIN, 0};
  return poll(&ready, 1, 0) == 1;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const std::string& piece : pieces) all += piece;
  return all;
}

// Every write to the file must hold whole lines only.
bool whole_lines(const std::vector<std::string>& pieces) {
  for (const std::string& piece : pieces) {
    if (piece.empty() || piece.back() != '\n') return false;
  }
  return true;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    report::set_program_name("daemon");
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, file_), 0);
    int size = 1 << 20;
    setsockopt(file_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(file_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    syslog_pieces.clear();
    syslog_priorities.clear();
    relay_syslog = capture_syslog;
    state_.send_to_syslog = true;
    state_.syslog_priority = 3;
    state_.output_file_fd = file_[0];
    state_.daemon_noclose = 0;
    ASSERT_EQ(relay_held_bytes(), 0u) << "an earlier test left bytes in the relay";
  }
  void TearDown() override {
    for (int fd : {pipe_[0], pipe_[1], file_[0], file_[1]}) {
      if (fd >= 0) close(fd);
    }
    relay_syslog = ::syslog;
  }

  void write_child(const std::string& data) {
    ASSERT_EQ(write(pipe_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void close_child() {
    close(pipe_[1]);
    pipe_[1] = -1;
  }
  // As after the child's end: until end of file.
  void drain() {
    while (listen_child(pipe_[0], &state_)) {
    }
  }

  int pipe_[2] = {-1, -1};
  int file_[2] = {-1, -1};
  daemon_state state_;
};

struct cut_case {
  const char* name;
  std::vector<std::string> writes;     // each one write by the child
  std::vector<std::string> pieces;     // the file's writes: the whole lines of one read
  std::vector<std::string> syslogged;  // as syslog receives them
};

std::string repeat(char c, size_t n) {
  return std::string(n, c);
}

class RelayCutTest : public RelayTest, public ::testing::WithParamInterface<cut_case> {};

TEST_P(RelayCutTest, PiecesReachFileAndSyslog) {
  for (const std::string& data : GetParam().writes) write_child(data);
  close_child();
  drain();
  EXPECT_EQ(records(file_[1]), GetParam().pieces);
  EXPECT_EQ(syslog_pieces, GetParam().syslogged);
  for (int priority : syslog_priorities) EXPECT_EQ(priority, 3);
  EXPECT_EQ(relay_held_bytes(), 0u);
}

const cut_case CUT_CASES[] = {
    {"ThreeLinesInOneWrite",
     {"one\ntwo\nthree\n"},
     {"one\ntwo\nthree\n"},
     {"one\n", "two\n", "three\n"}},
    {"FinalLineWithoutNewlineAtEnd",
     {"done\npartial"},
     {"done\n", "partial"},
     {"done\n", "partial"}},
    {"LineSplitOverWrites", {"hel", "lo\nwor", "ld\n"}, {"hello\nworld\n"}, {"hello\n", "world\n"}},
    {"LongLineCutInto4095BytePieces",
     {repeat('x', 10000) + "\n"},
     {repeat('x', 4095), repeat('x', 4095), repeat('x', 1810) + "\n"},
     {repeat('x', 4095), repeat('x', 4095), repeat('x', 1810) + "\n"}},
    {"LongLineWithoutNewlineEndsAtEof",
     {repeat('y', 5000)},
     {repeat('y', 4095), repeat('y', 905)},
     {repeat('y', 4095), repeat('y', 905)}},
    {"FullBufferLineIsOnePiece",
     {repeat('z', 4094) + "\n"},
     {repeat('z', 4094) + "\n"},
     {repeat('z', 4094) + "\n"}},
    {"NulByteCutForSyslogOnly", {std::string("ab\0cd\n", 6)}, {std::string("ab\0cd\n", 6)}, {"ab"}},
    {"EmptyOutput", {}, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cuts, RelayCutTest, ::testing::ValuesIn(CUT_CASES),
                         test_support::case_name());

// Where a piece goes, by syslog, output file and -f.
struct destination_case {
  const char* name;
  bool syslog;
  bool file;
  int noclose;
  bool expect_syslog;
  bool expect_file;
  bool expect_stdout;
};

class RelayDestinationTest : public RelayTest,
                             public ::testing::WithParamInterface<destination_case> {};

TEST_P(RelayDestinationTest, OnlyTheChosenDestinationsReceive) {
  const destination_case& c = GetParam();
  state_.send_to_syslog = c.syslog;
  state_.output_file_fd = c.file ? file_[0] : -1;
  state_.daemon_noclose = c.noclose;
  write_child(std::string("line\0hidden\n", 12));
  close_child();
  setbuf(stdout, nullptr);
  ::testing::internal::CaptureStdout();
  drain();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(syslog_pieces,
            c.expect_syslog ? std::vector<std::string>{"line"} : std::vector<std::string>{});
  EXPECT_EQ(records(file_[1]), c.expect_file
                                   ? std::vector<std::string>{std::string("line\0hidden\n", 12)}
                                   : std::vector<std::string>{});
  // printf's "%.*s" stops at the zero byte, as syslog's does.
  EXPECT_EQ(printed, c.expect_stdout ? "line" : "");
}

const destination_case DESTINATION_CASES[] = {
    {"SyslogAndFileBothReceive", true, true, 1, true, true, false},
    {"FileAloneNeverPrints", false, true, 1, false, true, false},
    {"SyslogAloneNeverPrints", true, false, 1, true, false, false},
    {"NeitherPrintsOnStandardOutput", false, false, 1, false, false, true},
    {"CloseFdsAloneDropsOutput", false, false, 0, false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Destinations, RelayDestinationTest, ::testing::ValuesIn(DESTINATION_CASES),
                         test_support::case_name());

TEST_F(RelayTest, OneCallReadsAtMostOneBufferFull) {
  // The unmended single read: what lies beyond the buffer stays in the pipe.
  std::string line = repeat('a', 999) + "\n";
  for (int i = 0; i < 10; ++i) write_child(line);
  EXPECT_TRUE(listen_child(pipe_[0], &state_));
  EXPECT_EQ(joined(records(file_[1])), line + line + line + line);
  EXPECT_EQ(syslog_pieces.size(), 4u);
  EXPECT_EQ(relay_held_bytes(), 95u);
  close_child();
  drain();
  EXPECT_EQ(syslog_pieces.size(), 10u);
  EXPECT_TRUE(whole_lines(records(file_[1])));
}

TEST_F(RelayTest, ReadEventRelaysEverythingReady) {
  // Ten lines written at once, then the child stays quiet (pipe still open):
  // one read event must pass on all ten.
  std::string line = repeat('b', 999) + "\n";
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += line;
  write_child(burst);
  relay_ready_output(pipe_[0], &state_);
  std::vector<std::string> got = records(file_[1]);
  EXPECT_EQ(joined(got), burst);
  EXPECT_TRUE(whole_lines(got));
  EXPECT_EQ(syslog_pieces.size(), 10u);
  for (const std::string& piece : syslog_pieces) EXPECT_EQ(piece, line);
  EXPECT_EQ(relay_held_bytes(), 0u);
  int ready = -1;
  ASSERT_EQ(ioctl(pipe_[0], FIONREAD, &ready), 0);
  EXPECT_EQ(ready, 0);
}

TEST_F(RelayTest, EndlessWriterLeavesEventForTheRest) {
  // More than a read budget is waiting: the relay stops to let other events
  // in, but re-arms the edge-triggered watch so the rest is reported.
  ASSERT_GE(fcntl(pipe_[0], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  ASSERT_EQ(event_loop_open(&state_.loop), nullptr);
  watch_output(&state_, pipe_[0]);
  state_.send_to_syslog = false;
  state_.output_file_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(state_.output_file_fd, 0);

  std::string line = repeat('c', 79) + "\n";
  std::string burst;
  while (burst.size() < 600 * 1024) burst += line;
  write_child(burst);

  int events = 0;
  loop_event event;
  while (has_event(state_.loop)) {
    ASSERT_EQ(event_loop_wait(&state_.loop, &event), nullptr);
    ASSERT_EQ(event.kind, event_kind::readable);
    ASSERT_EQ(event.fd, pipe_[0]);
    ++events;
    relay_ready_output(event.fd, &state_);
    ASSERT_LT(events, 100);
  }
  EXPECT_GE(events, 2);
  int ready = -1;
  ASSERT_EQ(ioctl(pipe_[0], FIONREAD, &ready), 0);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(relay_held_bytes(), 0u);
  close(state_.output_file_fd);
  EXPECT_EQ(event_loop_close(&state_.loop), nullptr);
}

TEST_F(RelayTest, HeldBytesSurviveReadErrorAndPrefixNextOutput) {
  write_child("partial");
  EXPECT_TRUE(listen_child(pipe_[0], &state_));
  EXPECT_EQ(relay_held_bytes(), 7u);
  int closed[2];
  ASSERT_EQ(pipe(closed), 0);
  close(closed[0]);
  close(closed[1]);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(listen_child(closed[0], &state_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "daemon: read: Bad file descriptor\n");
  EXPECT_EQ(relay_held_bytes(), 7u);
  EXPECT_TRUE(records(file_[1]).empty());

  // The next child's output follows the held part.
  close_child();
  close(pipe_[0]);
  ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
  write_child("-end\n");
  close_child();
  drain();
  EXPECT_EQ(records(file_[1]), std::vector<std::string>{"partial-end\n"});
}

TEST_F(RelayTest, FailedFileWriteWarnsAndKeepsSyslog) {
  close(file_[1]);  // the "file" refuses every write now
  file_[1] = -1;
  signal(SIGPIPE, SIG_IGN);
  write_child("kept\n");
  close_child();
  ::testing::internal::CaptureStderr();
  drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "daemon: write: Broken pipe\n");
  EXPECT_EQ(syslog_pieces, std::vector<std::string>{"kept\n"});
}

}  // namespace
