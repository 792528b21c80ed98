// The relay on real pipes: how the child's output is cut into pieces and
// where each piece goes.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/checked_clock.h"
#include "daemon/output_file.h"
#include "daemon/output_loss.h"
#include "daemon/output_writer.h"
#include "daemon/relay.h"
#include "daemon/stdout_link.h"
#include "daemon/syslog_link.h"
#include "platform/clock.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/event_loop.h"
#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

// Reads every record of a SOCK_SEQPACKET socket: one record per write, so the
// "output file" shows each piece as written.
std::vector<std::string> records(int fd) {
  std::vector<std::string> out;
  // Room for the largest write: one read's worth of one-byte lines, stamped.
  static std::vector<char> text((LBUF_SIZE + RELAY_READ_SIZE) * (STAMP_SIZE + 1));
  for (;;) {
    ssize_t got = recv(fd, text.data(), text.size(), MSG_DONTWAIT);
    if (got < 0) break;
    out.emplace_back(text.data(), static_cast<size_t>(got));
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
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, file_), 0);
    int size = 1 << 20;
    setsockopt(file_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(file_[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // The relay's syslog connection is one end of a pair the test reads the
    // other end of (support/log_socket.cc puts it in place), with room for
    // every message a read can bring.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, log_), 0);
    int room = 64 << 20;
    if (setsockopt(log_[0], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
      setsockopt(log_[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ASSERT_EQ(setenv("LOG_SOCKET_FD", std::to_string(log_[0]).c_str(), 1), 0);
    options_.send_to_syslog = true;
    options_.syslog_priority = 3;
    syslog_open(&relay_.syslog, options_);
    ASSERT_GE(relay_.syslog.connection.fd, 0) << error_text(relay_.syslog.error);
    relay_.file.writer.fd = file_[0];
    options_.streams_to_null = true;
    signal(SIGPIPE, SIG_IGN);  // writers to a pipe the relay let go see EPIPE
    pipe_ = add_pipe(&writer_);
  }
  void TearDown() override {
    writer_close(&relay_.syslog.connection);
    unsetenv("LOG_SOCKET_FD");
    for (int& fd : log_) close_if_open(fd);
    for (output_pipe& pipe : relay_.pipes) close_if_open(pipe.fd);
    for (int fd : writers_) close(fd);
    for (int fd : {file_[0], file_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // A new pipe taken by the relay; *writer is its write end.
  output_pipe* add_pipe(int* writer) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    *writer = fds[1];
    writers_.push_back(fds[1]);
    return relay_add_pipe(relay_, options_, loop_, fds[0]);
  }

  void write_to(int writer, const std::string& data) {
    ASSERT_EQ(write(writer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void write_child(const std::string& data) { write_to(writer_, data); }
  void close_writer(int& writer) {
    close(writer);
    writers_.erase(std::find(writers_.begin(), writers_.end(), writer));
    writer = -1;
  }
  void close_child() { close_writer(writer_); }
  // As after the child's end with nothing left behind: until end of file,
  // when the relay lets the pipe go.
  void drain(output_pipe* pipe) {
    for (int events = 0; pipe->fd >= 0 && events < 10000; ++events)
      relay_ready_output(relay_, options_, loop_, pipe);
    EXPECT_EQ(pipe->fd, -1) << "the pipe was not let go at its end";
  }
  void drain() { drain(pipe_); }

  // What syslog has received so far, each message's text and priority.
  const std::vector<std::string>& syslog_pieces() {
    receive_syslog();
    return syslog_pieces_;
  }
  const std::vector<int>& syslog_priorities() {
    receive_syslog();
    return syslog_priorities_;
  }

  // Fills the connection's send buffer from the test's end, so that the
  // relay's next message finds no room; empty_syslog makes room again.
  void fill_syslog() {
    int sent = 0;
    while (send(log_[0], "filler", 6, MSG_DONTWAIT) == 6) ++sent;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_GT(sent, 0);
  }
  void empty_syslog() {
    char message[8];
    while (recv(log_[1], message, sizeof message, MSG_DONTWAIT) >= 0) {
    }
  }

  output_pipe* pipe_ = nullptr;
  int writer_ = -1;
  std::vector<int> writers_;
  int file_[2] = {-1, -1};
  int log_[2] = {-1, -1};
  std::vector<std::string> syslog_pieces_;
  std::vector<int> syslog_priorities_;

  // "<PRI>Mmm dd hh:mm:ss daemon[PID]: TEXT", as the relay sends a piece.
  void receive_syslog() {
    static std::vector<char> message(64 * 1024);
    const std::string sender = "daemon[" + std::to_string(getpid()) + "]: ";
    for (;;) {
      ssize_t got = recv(log_[1], message.data(), message.size(), MSG_DONTWAIT);
      if (got < 0) break;
      std::string text(message.data(), static_cast<size_t>(got));
      size_t close = text.find('>');
      constexpr size_t STAMP = sizeof "Mmm dd hh:mm:ss";
      ASSERT_TRUE(text[0] == '<' && close != std::string::npos) << text;
      ASSERT_EQ(text.compare(close + 1 + STAMP, sender.size(), sender), 0) << text;
      syslog_priorities_.push_back(std::stoi(text.substr(1, close - 1)));
      syslog_pieces_.push_back(text.substr(close + 1 + STAMP + sender.size()));
    }
  }
  // The relay's own records, as the supervisor hands them to it.
  relay_state relay_;
  daemon_options options_;
  event_loop loop_;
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
  EXPECT_EQ(syslog_pieces(), GetParam().syslogged);
  for (int priority : syslog_priorities()) EXPECT_EQ(priority, LOG_DAEMON | 3);
  EXPECT_EQ(pipe_->held, 0u);
  EXPECT_EQ(relay_open_pipes(relay_), 0);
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
    {"LinesBeforeALongLineAreAWriteOfTheirOwn",
     {"one\n" + repeat('l', 5000) + "\ntwo\n"},
     {"one\n", repeat('l', 4095), repeat('l', 905) + "\ntwo\n"},
     {"one\n", repeat('l', 4095), repeat('l', 905) + "\n", "two\n"}},
    {"LineOfExactlyOnePieceAndItsNewline",
     {repeat('e', 4095) + "\n"},
     {repeat('e', 4095), "\n"},
     {repeat('e', 4095), "\n"}},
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
  options_.send_to_syslog = c.syslog;
  relay_.file.writer.fd = c.file ? file_[0] : -1;
  options_.streams_to_null = c.noclose == 0;
  write_child(std::string("line\0hidden\n", 12));
  close_child();
  setbuf(stdout, nullptr);
  ::testing::internal::CaptureStdout();
  drain();
  std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(syslog_pieces(),
            c.expect_syslog ? std::vector<std::string>{"line"} : std::vector<std::string>{});
  EXPECT_EQ(records(file_[1]), c.expect_file
                                   ? std::vector<std::string>{std::string("line\0hidden\n", 12)}
                                   : std::vector<std::string>{});
  // Cut at the zero byte, as syslog's line is, but still ended.
  EXPECT_EQ(printed, c.expect_stdout ? "line\n" : "");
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

// --timestamps: the stamp's text for a few instants.
struct stamp_format_case {
  const char* name;
  long long seconds;
  long nanoseconds;
  const char* text;
};

class StampFormatTest : public ::testing::TestWithParam<stamp_format_case> {};

TEST_P(StampFormatTest, IsUtcWithMicroseconds) {
  char text[STAMP_SIZE + 1];
  format_stamp(GetParam().seconds, GetParam().nanoseconds, text);
  EXPECT_EQ(std::string(text), GetParam().text);
  EXPECT_EQ(std::strlen(text), STAMP_SIZE);
}

const stamp_format_case STAMP_FORMATS[] = {
    {"Epoch", 0, 0, "1970-01-01T00:00:00.000000Z "},
    {"MicrosecondsCutNotRounded", 1798092902, 123456789, "2026-12-24T06:15:02.123456Z "},
    {"LastMicrosecondOfALeapDay", 951868799, 999999999, "2000-02-29T23:59:59.999999Z "},
    {"PastThirtyTwoBitSeconds", 2147483648LL, 1000, "2038-01-19T03:14:08.000001Z "},
};

INSTANTIATE_TEST_SUITE_P(Instants, StampFormatTest, ::testing::ValuesIn(STAMP_FORMATS),
                         test_support::case_name());

std::string stamp_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  char text[STAMP_SIZE + 1];
  format_stamp(now.tv_sec, now.tv_nsec, text);
  return text;
}

// True when `actual` is `expected` with a stamp for each '^' in it, each
// from `earliest` to `latest` and none before the one before it.
bool stamped_as(const std::string& actual, const std::string& expected, const std::string& earliest,
                const std::string& latest, std::string* last) {
  size_t at = 0;
  for (char c : expected) {
    if (c != '^') {
      if (at >= actual.size() || actual[at++] != c) return false;
      continue;
    }
    std::string stamp = actual.substr(at, STAMP_SIZE);
    at += STAMP_SIZE;
    if (!::testing::Matches(::testing::MatchesRegex(
            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z "))(stamp))
      return false;
    // The text's fixed width orders it as the time it stands for.
    if (stamp < earliest || stamp > latest || stamp < *last) return false;
    *last = stamp;
  }
  return at == actual.size();
}

// Where the stamps go, '^' standing for one.
struct stamp_rule_case {
  const char* name;
  bool to_file;  // else standard output
  std::string printed;
  std::vector<std::string> expected;  // the file's writes, or what standard output shows
  std::vector<std::string> syslogged;
};

class RelayStampTest : public RelayTest, public ::testing::WithParamInterface<stamp_rule_case> {};

TEST_P(RelayStampTest, EachLineBeginsWithTheTimeOfItsRead) {
  const stamp_rule_case& c = GetParam();
  options_.timestamps = true;
  options_.send_to_syslog = c.to_file;
  relay_.file.writer.fd = c.to_file ? file_[0] : -1;
  options_.streams_to_null = false;
  write_child(c.printed);
  close_child();
  std::string earliest = stamp_now();
  ::testing::internal::CaptureStdout();
  drain();
  std::string printed = ::testing::internal::GetCapturedStdout();
  std::string latest = stamp_now();
  std::vector<std::string> got = c.to_file ? records(file_[1]) : std::vector<std::string>{printed};
  ASSERT_EQ(got.size(), c.expected.size()) << joined(got);
  std::string last;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(stamped_as(got[i], c.expected[i], earliest, latest, &last))
        << "write " << i << ": " << got[i];
  EXPECT_EQ(syslog_pieces(), c.syslogged) << "syslog stamps them itself";
}

const stamp_rule_case STAMP_RULES[] = {
    {"LongLineStampedOnItsFirstPieceOnly",
     true,
     "one\n" + repeat('s', 5000) + "\ntwo\n",
     {"^one\n", "^" + repeat('s', 4095), repeat('s', 905) + "\n^two\n"},
     {"one\n", repeat('s', 4095), repeat('s', 905) + "\n", "two\n"}},
    {"UnfinishedLineAtTheEnd", true, "done\nlast", {"^done\n", "^last"}, {"done\n", "last"}},
    {"EmptyLines", true, "\n\n", {"^\n^\n"}, {"\n", "\n"}},
    {"StandardOutputCutsAtTheZeroByteAfterTheStamp",
     false,
     std::string("a\0b\nnext\n", 9),
     {"^a\n^next\n"},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Rules, RelayStampTest, ::testing::ValuesIn(STAMP_RULES),
                         test_support::case_name());

TEST_F(RelayTest, OneReadTakesAtMostItsSize) {
  // What lies beyond one read stays in the pipe; the file takes the whole
  // lines of the read in one write.
  ASSERT_GE(fcntl(pipe_->fd, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  std::string line = repeat('a', 999) + "\n";
  constexpr size_t LINES = 2 * RELAY_READ_SIZE / 1000;
  for (size_t i = 0; i < LINES; ++i) write_child(line);
  EXPECT_TRUE(listen_child(relay_, options_, loop_, pipe_));
  size_t whole = relay_.read_size / 1000;
  std::vector<std::string> writes = records(file_[1]);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].size(), whole * 1000);
  EXPECT_EQ(syslog_pieces().size(), whole);
  EXPECT_EQ(pipe_->held, relay_.read_size % 1000);
  close_child();
  drain();
  EXPECT_EQ(syslog_pieces().size(), LINES);
  EXPECT_TRUE(whole_lines(records(file_[1])));
}

TEST_F(RelayTest, ReadEventRelaysEverythingReady) {
  // Ten lines written at once, then the child stays quiet (pipe still open):
  // one read event must pass on all ten.
  std::string line = repeat('b', 999) + "\n";
  std::string burst;
  for (int i = 0; i < 10; ++i) burst += line;
  write_child(burst);
  relay_ready_output(relay_, options_, loop_, pipe_);
  std::vector<std::string> got = records(file_[1]);
  EXPECT_EQ(joined(got), burst);
  EXPECT_TRUE(whole_lines(got));
  EXPECT_EQ(syslog_pieces().size(), 10u);
  for (const std::string& piece : syslog_pieces()) EXPECT_EQ(piece, line);
  EXPECT_EQ(pipe_->held, 0u);
  int ready = -1;
  ASSERT_EQ(ioctl(pipe_->fd, FIONREAD, &ready), 0);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(relay_open_pipes(relay_), 1) << "the writer still has it open";
}

TEST_F(RelayTest, OneEventSeesTheEndBehindTheLastLine) {
  // The last writer wrote and closed before the event was taken: the loop
  // reports both in one event and no further edge comes.
  write_child("late\n");
  close_child();
  relay_ready_output(relay_, options_, loop_, pipe_);
  EXPECT_EQ(pipe_->fd, -1) << "the end of file was left unseen";
  EXPECT_EQ(records(file_[1]), std::vector<std::string>{"late\n"});
}

TEST_F(RelayTest, EndlessWriterLeavesEventForTheRest) {
  // More than a read budget is waiting: the relay stops to let other events
  // in, but re-arms the edge-triggered watch so the rest is reported.
  constexpr size_t BURST = RELAY_READ_BUDGET * RELAY_READ_SIZE + 88 * 1024;
  static_assert(BURST <= 1 << 20, "the burst fits in the pipe");
  ASSERT_GE(fcntl(pipe_->fd, F_SETPIPE_SZ, 1 << 20), 1 << 20);
  ASSERT_EQ(event_loop_open(&loop_), 0);
  ASSERT_EQ(event_loop_watch_read(&loop_, pipe_->fd, pipe_), 0);
  options_.send_to_syslog = false;
  relay_.file.writer.fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(relay_.file.writer.fd, 0);

  std::string line = repeat('c', 79) + "\n";
  std::string burst;
  while (burst.size() < BURST) burst += line;
  write_child(burst);

  int events = 0;
  loop_event event;
  while (has_event(loop_)) {
    ASSERT_EQ(event_loop_wait(&loop_, &event), 0);
    ASSERT_EQ(event.kind, event_kind::readable);
    ASSERT_EQ(event.data, pipe_);
    ++events;
    relay_ready_output(relay_, options_, loop_, static_cast<output_pipe*>(event.data));
    ASSERT_LT(events, 100);
  }
  EXPECT_GE(events, 2);
  int ready = -1;
  ASSERT_EQ(ioctl(pipe_->fd, FIONREAD, &ready), 0);
  EXPECT_EQ(ready, 0);
  EXPECT_EQ(pipe_->held, 0u);
  close(relay_.file.writer.fd);
  EXPECT_EQ(event_loop_close(&loop_), 0);
}

TEST_F(RelayTest, ReadErrorPassesOnTheUnfinishedLineAndLetsThePipeGo) {
  write_child("partial");
  EXPECT_TRUE(listen_child(relay_, options_, loop_, pipe_));
  EXPECT_FALSE(listen_child(relay_, options_, loop_, pipe_)) << "empty for now";
  EXPECT_EQ(pipe_->held, 7u);
  EXPECT_TRUE(records(file_[1]).empty());
  // The read end becomes a directory, which refuses to be read.
  int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(dup2(directory, pipe_->fd), pipe_->fd);
  close(directory);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(listen_child(relay_, options_, loop_, pipe_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "daemon: read: Is a directory\n");
  EXPECT_EQ(records(file_[1]), std::vector<std::string>{"partial"});
  EXPECT_EQ(syslog_pieces(), std::vector<std::string>{"partial"});
  EXPECT_EQ(pipe_->fd, -1);
  EXPECT_EQ(relay_open_pipes(relay_), 0);
}

TEST_F(RelayTest, EachPipeKeepsItsOwnUnfinishedLine) {
  // A child's left-over and the next child write at the same time: their
  // lines never mix within a line.
  int next_writer = -1;
  output_pipe* next = add_pipe(&next_writer);
  write_child("old-begins ");
  relay_ready_output(relay_, options_, loop_, pipe_);
  write_to(next_writer, "new-whole\nnew-begins ");
  relay_ready_output(relay_, options_, loop_, next);
  write_child("old-ends\nold-tail");
  relay_ready_output(relay_, options_, loop_, pipe_);
  write_to(next_writer, "new-ends\n");
  relay_ready_output(relay_, options_, loop_, next);
  close_child();
  drain(pipe_);
  close_writer(next_writer);
  drain(next);
  EXPECT_EQ(records(file_[1]), (std::vector<std::string>{"new-whole\n", "old-begins old-ends\n",
                                                         "new-begins new-ends\n", "old-tail"}));
  EXPECT_EQ(syslog_pieces(), (std::vector<std::string>{"new-whole\n", "old-begins old-ends\n",
                                                       "new-begins new-ends\n", "old-tail"}));
}

TEST_F(RelayTest, TheOldestPipeIsLetGoWhenEveryRecordIsTaken) {
  // Every pipe holds an unfinished line and a writer that keeps it open.
  std::vector<int> writers{writer_};
  std::vector<output_pipe*> pipes{pipe_};
  write_child("p0");
  relay_ready_output(relay_, options_, loop_, pipe_);
  for (int i = 1; i < OUTPUT_PIPES_MAX; ++i) {
    int writer = -1;
    pipes.push_back(add_pipe(&writer));
    writers.push_back(writer);
    write_to(writer, "p" + std::to_string(i));
    relay_ready_output(relay_, options_, loop_, pipes.back());
  }
  EXPECT_EQ(relay_open_pipes(relay_), OUTPUT_PIPES_MAX);
  EXPECT_TRUE(records(file_[1]).empty());

  int last_writer = -1;
  output_pipe* last = add_pipe(&last_writer);
  EXPECT_EQ(last, pipe_) << "the first pipe's record is the one reused";
  EXPECT_EQ(relay_open_pipes(relay_), OUTPUT_PIPES_MAX);
  EXPECT_EQ(records(file_[1]), std::vector<std::string>{"p0"});
  // Its writer finds no reader any more; the others still have theirs.
  EXPECT_EQ(write(writers[0], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(write(writers[1], "\n", 1), 1);
  relay_ready_output(relay_, options_, loop_, pipes[1]);
  EXPECT_EQ(records(file_[1]), std::vector<std::string>{"p1\n"});
}

TEST_F(RelayTest, FortyLeftOverPipesWarnOfEachLetGoWithTheCount) {
  ::testing::internal::CaptureStderr();
  for (int i = 1; i < 40; ++i) {
    int writer = -1;
    add_pipe(&writer);
  }
  std::string warnings = ::testing::internal::GetCapturedStderr();
  std::string expected;
  for (int let_go = 1; let_go <= 40 - OUTPUT_PIPES_MAX; ++let_go)
    expected += "daemon: " + std::to_string(let_go) +
                " output pipes let go so far: processes the command left behind hold more than " +
                std::to_string(OUTPUT_PIPES_MAX) + "\n";
  EXPECT_EQ(warnings, expected);
  EXPECT_EQ(relay_open_pipes(relay_), OUTPUT_PIPES_MAX);
}

TEST_F(RelayTest, ReleaseAllRelaysWhatIsReadyAndEndsEveryPipe) {
  int other_writer = -1;
  add_pipe(&other_writer);
  write_child("first\nfirst-tail");
  write_to(other_writer, "second\n");
  relay_release_all(relay_, options_, loop_);
  EXPECT_EQ(relay_open_pipes(relay_), 0);
  // In the order the pipes were opened, each with its unfinished line.
  EXPECT_EQ(records(file_[1]), (std::vector<std::string>{"first\n", "first-tail", "second\n"}));
  EXPECT_EQ(write(writer_, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST_F(RelayTest, FailedFileWriteWarnsOnceNamingTheFileAndKeepsSyslog) {
  close(file_[1]);  // the "file" refuses every write now
  file_[1] = -1;
  options_.output_file = "logs/out";
  ::testing::internal::CaptureStderr();
  write_child("kept\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  write_child("also\nlost\n");
  close_child();
  drain();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "daemon: logs/out: write: Broken pipe; lines are lost until it works again\n");
  EXPECT_EQ(syslog_pieces(), (std::vector<std::string>{"kept\n", "also\n", "lost\n"}));
  EXPECT_TRUE(relay_.file.loss.losing);
  EXPECT_EQ(relay_.file.loss.lines, 3u);
}

// A file size limit makes writes to a regular file stop part-way, as a
// full disk does: the line a write left unfinished is cut back off.  (The
// limit holds for a captured standard error too: the reports show here.)
class RelayFileLimitTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    options_.send_to_syslog = false;
    options_.output_file = out_path_.c_str();
    relay_.file.writer.fd = output_file_open(out_path_.c_str(), OUTPUT_FILE_MODE);
    ASSERT_GE(relay_.file.writer.fd, 0);
    signal(SIGXFSZ, SIG_IGN);  // past the limit a write fails with EFBIG instead
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
  }
  void TearDown() override {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, SIG_DFL);
    close_if_open(relay_.file.writer.fd);
    RelayTest::TearDown();
  }
  void limit_to(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void relay(const std::string& data) {
    write_child(data);
    relay_ready_output(relay_, options_, loop_, pipe_);
  }
  test_support::temp_dir dir_;
  std::string out_path_ = dir_ / "out";
  rlimit saved_{};
};

TEST_F(RelayFileLimitTest, ALineWrittenInPartIsCutBackOffTheFile) {
  limit_to(40);
  relay("0123456789\n0123456789\n0123456789\n");  // 33 bytes
  relay("abcdefghij\nABCDEFGHIJ\nlost\n");        // 7 bytes more fit
  EXPECT_EQ(test_support::read_file(out_path_), "0123456789\n0123456789\n0123456789\n")
      << "what fit of a line is cut back off again";
  EXPECT_EQ(relay_.file.loss.lines, 3u);
  limit_to(RLIM_INFINITY);
  relay("next\n");
  EXPECT_EQ(test_support::read_file(out_path_), "0123456789\n0123456789\n0123456789\nnext\n");
  EXPECT_TRUE(relay_.file.loss.losing) << "reported over a second later, or at the end";
}

TEST_F(RelayFileLimitTest, ALongLineLosesItsEarlierPiecesTooAndItsRest) {
  relay("first\n");
  // The first piece of the long line fits, the second only in part.
  limit_to(6 + 4095 + 100);
  relay(std::string(5000, 'x') + "\nafter\n");
  limit_to(RLIM_INFINITY);
  relay("again\n");
  EXPECT_EQ(test_support::read_file(out_path_), "first\nagain\n");
  EXPECT_EQ(relay_.file.loss.lines, 2u) << "the long line and the one after it";
  EXPECT_EQ(relay_.file.length, 12u) << "the length known from the writes";
}

// Standard output pointed at a pipe that takes two pages, for the length of
// a test; put back however the test ends.
class StdoutLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipe_[1], F_SETPIPE_SZ, 8192), 8192);
    ASSERT_EQ(fflush(stdout), 0);
    saved_ = dup(STDOUT_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(dup2(pipe_[1], STDOUT_FILENO), STDOUT_FILENO);
  }
  void TearDown() override {
    if (saved_ >= 0) {
      EXPECT_EQ(dup2(saved_, STDOUT_FILENO), STDOUT_FILENO);
    }
    for (int fd : {saved_, pipe_[0], pipe_[1]})
      if (fd >= 0) close(fd);
  }
  // count lines of 99 letters each and a newline.
  static std::string numbered_lines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    return lines;
  }
  int read_end() const { return pipe_[0]; }

 private:
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

// Standard output dropping (--output-stall=0), a pipe that takes two pages:
// the line it took in part is completed before anything else, the lines
// after it are counted.
TEST_F(StdoutLinkTest, ALineTakenInPartIsCompletedFirstAndTheRestCounted) {
  report::set_program_name("daemon");
  const std::string lines = numbered_lines(100);
  stdout_link out;
  ::testing::internal::CaptureStderr();
  stdout_write(&out, lines.data(), lines.size());
  auto drained = [&] {
    std::string got(8192, '\0');
    ssize_t length = read(read_end(), got.data(), got.size());
    return got.substr(0, length < 0 ? 0 : static_cast<size_t>(length));
  };
  EXPECT_EQ(drained(), lines.substr(0, 8192));
  EXPECT_EQ(out.loss.lines, 18u);
  stdout_write(&out, "next\n", 5);
  EXPECT_EQ(drained(), lines.substr(8192, 8) + "next\n") << "the line ends before the next";
  stdout_close(&out);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "daemon: standard output: write: Resource temporarily unavailable; lines are lost "
            "until it works again\n"
            "daemon: standard output: 18 lines lost\n");
}

// With --output-stall=0 a line syslog has no room for is dropped at once.
TEST_F(RelayTest, RefusedSyslogLinesAreCountedAndReportedTwice) {
  relay_.file.writer.fd = -1;
  writer_set_waiting(&relay_.syslog.connection, false);
  fill_syslog();
  write_child("one\ntwo\n");
  ::testing::internal::CaptureStderr();
  relay_ready_output(relay_, options_, loop_, pipe_);
  empty_syslog();
  // Taken again at once: the loss goes on for the report's second (counted
  // from now, however long emptying the socket took on a loaded machine).
  relay_.syslog.loss.since_ns = checked_monotonic_ns();
  write_child("three\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  EXPECT_EQ(relay_.syslog.loss.lines, 2u);
  relay_.syslog.loss.since_ns -= LOSS_REPORT_INTERVAL_NS;
  write_child("four\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "daemon: syslog: send: Resource temporarily unavailable; lines are lost until it "
            "works again\n"
            "daemon: syslog: 2 lines lost\n");
  EXPECT_EQ(syslog_pieces(), (std::vector<std::string>{"three\n", "four\n"}));
  EXPECT_FALSE(relay_.syslog.loss.losing);
}

// The outputs keep what they cannot take: a syslog socket without room
// stops the relay reading the pipe (the child then waits in its write), and
// room again sends what was kept, in order, and reads on.
class RelayBackpressureTest : public RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    relay_.file.writer.fd = -1;
    ASSERT_EQ(event_loop_open(&loop_), 0);
    watch_all();
  }
  void TearDown() override {
    event_loop_close(&loop_);
    RelayTest::TearDown();
  }
  void watch_all() {
    for (output_pipe& pipe : relay_.pipes) {
      if (pipe.fd < 0) continue;
      ASSERT_EQ(event_loop_watch_read(&loop_, pipe.fd, &pipe), 0);
    }
  }
  // The next event, which must come at once.
  loop_event next_event() {
    loop_event event;
    EXPECT_TRUE(has_event(loop_));
    EXPECT_EQ(event_loop_wait(&loop_, &event), 0);
    return event;
  }
  size_t unread() {
    int bytes = 0;
    EXPECT_EQ(ioctl(pipe_->fd, FIONREAD, &bytes), 0);
    return static_cast<size_t>(bytes);
  }
};

TEST_F(RelayBackpressureTest, AFullSyslogKeepsTheLinesAndStopsReadingUntilItHasRoom) {
  fill_syslog();
  write_child("one\ntwo\n");
  loop_event event = next_event();
  ASSERT_EQ(event.kind, event_kind::readable);
  relay_ready_output(relay_, options_, loop_, static_cast<output_pipe*>(event.data));
  EXPECT_TRUE(writer_stuck(relay_.syslog.connection));
  write_child("three\n");
  event = next_event();
  ASSERT_EQ(event.kind, event_kind::readable);
  relay_ready_output(relay_, options_, loop_, pipe_);
  EXPECT_EQ(unread(), 6u) << "not read while syslog is stuck";
  EXPECT_FALSE(has_event(loop_)) << "no room yet: nothing to report";
  empty_syslog();
  event = next_event();
  ASSERT_EQ(event.kind, event_kind::writable);
  EXPECT_EQ(event.data, &relay_.syslog.connection);
  relay_output_ready(relay_, options_, loop_, event.data);
  // What was kept first, then the pipe is read on at once.
  EXPECT_EQ(syslog_pieces(), (std::vector<std::string>{"one\n", "two\n", "three\n"}));
  EXPECT_EQ(unread(), 0u);
  write_child("four\n");
  event = next_event();
  ASSERT_EQ(event.kind, event_kind::readable) << "the pipe is watched as before";
  EXPECT_FALSE(relay_.syslog.loss.losing);
  EXPECT_EQ(relay_.syslog.loss.lines, 0u);
}

TEST_F(RelayBackpressureTest, AStallDropsWhatIsKeptCountsItAndReadsOn) {
  fill_syslog();
  write_child("one\ntwo\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  write_child("three\n");
  ASSERT_TRUE(writer_stuck(relay_.syslog.connection));
  options_.output_stall_secs = 5;
  ::testing::internal::CaptureStderr();
  relay_stall_passed(relay_, options_, loop_);
  EXPECT_TRUE(writer_stuck(relay_.syslog.connection)) << "stuck for less than the stall";
  relay_.syslog.connection.stuck_ns -= 5 * NS_PER_SEC;
  relay_stall_passed(relay_, options_, loop_);
  EXPECT_FALSE(writer_holds(relay_.syslog.connection));
  // Dropping: what was kept is lost, the pipe read again at once and what
  // finds no room lost too.
  EXPECT_EQ(unread(), 0u);
  EXPECT_EQ(relay_.syslog.loss.lines, 3u);
  empty_syslog();
  // Not a second into the loss, however long emptying took: no report yet.
  relay_.syslog.loss.since_ns = checked_monotonic_ns();
  write_child("four\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  EXPECT_EQ(syslog_pieces(), (std::vector<std::string>{"four\n"}));
  EXPECT_FALSE(relay_.syslog.connection.dropping) << "it took a line: it is waited for again";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "daemon: syslog: send: Resource temporarily unavailable; lines are lost until it "
            "works again\n");
}

// At the end what the pipes hold is read, stuck output or not, and what the
// output cannot take is counted: every line is either sent or counted.
TEST_F(RelayBackpressureTest, AtTheEndEveryLineKeptOrUnreadIsCounted) {
  fill_syslog();
  constexpr int LINES = 3000;
  for (int i = 0; i < LINES; ++i) write_child("line " + std::to_string(i) + "\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  ASSERT_TRUE(writer_stuck(relay_.syslog.connection));
  ASSERT_GT(unread(), 0u);
  ::testing::internal::CaptureStderr();
  relay_release_all(relay_, options_, loop_);
  syslog_close(&relay_.syslog);
  std::string reports = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(reports,
              ::testing::EndsWith("daemon: syslog: " + std::to_string(LINES) + " lines lost\n"));
}

TEST_F(RelayBackpressureTest, APipeThatFeedsNoStuckOutputIsReadOn) {
  int other = -1;
  output_pipe* file_only = add_pipe(&other);
  file_only->feeds = FEEDS_STREAM;
  relay_.file.writer.fd = file_[0];
  fill_syslog();
  write_child("held\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  ASSERT_TRUE(writer_stuck(relay_.syslog.connection));
  write_child("more\n");
  write_to(other, "other\n");
  relay_ready_output(relay_, options_, loop_, pipe_);
  relay_ready_output(relay_, options_, loop_, file_only);
  EXPECT_EQ(records(file_[1]), (std::vector<std::string>{"held\n", "other\n"}));
  EXPECT_EQ(unread(), 5u);
}

// Standard output waiting for a pipe that takes two pages: nothing is lost,
// the rest goes once it has room.
TEST_F(StdoutLinkTest, WaitingKeepsWhatThePipeCannotTakeAndSendsItWithRoom) {
  const std::string lines = numbered_lines(300);
  stdout_link out;
  writer_set_waiting(&out.writer, true);
  stdout_write(&out, lines.data(), lines.size());
  EXPECT_TRUE(writer_stuck(out.writer));
  std::string got;
  for (int round = 0; round < 100 && got.size() < lines.size(); ++round) {
    char page[8192];
    ssize_t length = read(read_end(), page, sizeof page);
    if (length > 0) got.append(page, static_cast<size_t>(length));
    stdout_flush(&out);
  }
  EXPECT_FALSE(writer_holds(out.writer));
  EXPECT_EQ(got, lines);
  EXPECT_EQ(out.loss.lines, 0u);
}

// A read takes no more than an empty queue holds of its output: all of
// RELAY_READ_SIZE where the output is a regular file or plain lines, less
// where each line can grow by a stamp or a syslog head.
enum class file_kind { none, regular, pipe };

struct read_size_case {
  const char* name;
  bool syslog;
  file_kind file;
  bool stamps;
  size_t grows_by;      // the most one line can add
  bool reopen = false;  // -H: a hangup may put a FIFO in the file's place
};

class RelayReadSizeTest : public ::testing::TestWithParam<read_size_case> {};

TEST_P(RelayReadSizeTest, AnEmptyQueueHoldsAllOneReadMakes) {
  const read_size_case& c = GetParam();
  daemon_options options;
  options.send_to_syslog = c.syslog;
  options.timestamps = c.stamps;
  options.syslog_tag = "a-tag";
  options.reopen_on_sighup = c.reopen;
  relay_state relay;
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  test_support::temp_dir dir;
  if (c.file == file_kind::pipe) relay.file.writer.fd = fds[1];
  if (c.file == file_kind::regular)
    relay.file.writer.fd = output_file_open((dir / "out").c_str(), OUTPUT_FILE_MODE);
  event_loop loop;
  relay_add_pipe(relay, options, loop, fds[0]);
  EXPECT_LE(relay.read_size, RELAY_READ_SIZE);
  if (c.grows_by == 0) {
    EXPECT_EQ(relay.read_size, RELAY_READ_SIZE);
  }
  // The worst: the unfinished line and the read, all one-byte lines.
  size_t most = (relay.read_size + LBUF_SIZE - 1) * (1 + c.grows_by);
  EXPECT_LE(most, OUTPUT_QUEUE_SIZE);
  for (output_pipe& pipe : relay.pipes) close_if_open(pipe.fd);
  if (c.file == file_kind::regular) close(relay.file.writer.fd);
  close(fds[1]);
}

const read_size_case READ_SIZES[] = {
    {"File", false, file_kind::regular, false, 0},
    {"StampedFile", false, file_kind::regular, true, 0},
    {"StampedFifo", false, file_kind::pipe, true, STAMP_SIZE},
    {"StampedFileReopenedOnHangup", false, file_kind::regular, true, STAMP_SIZE, true},
    {"StandardOutput", false, file_kind::none, false, 0},
    {"StampedStandardOutput", false, file_kind::none, true, STAMP_SIZE},
    {"Syslog", true, file_kind::none, false, SYSLOG_MESSAGE_OVERHEAD + 5},
    {"SyslogAndFile", true, file_kind::regular, true, SYSLOG_MESSAGE_OVERHEAD + 5},
};

INSTANTIATE_TEST_SUITE_P(Outputs, RelayReadSizeTest, ::testing::ValuesIn(READ_SIZES),
                         test_support::case_name());

// A loss goes on with another error: the report names the one at hand.
TEST(OutputLossTest, AnotherErrorIsReportedWhenItBegins) {
  report::set_program_name("daemon");
  output_loss loss;
  ::testing::internal::CaptureStderr();
  loss_begin(&loss, "syslog", "send", EAGAIN, 2);
  loss_begin(&loss, "syslog", "send", EAGAIN, 1);
  loss_begin(&loss, "syslog", "connect", ECONNREFUSED, 4);
  loss_final(&loss, "syslog");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "daemon: syslog: send: Resource temporarily unavailable; lines are lost until it "
            "works again\n"
            "daemon: syslog: connect: Connection refused; lines are lost until it works again\n"
            "daemon: syslog: 7 lines lost\n");
}

// The output file a non-blocking pipe (as a FIFO is opened): what it has no
// room for is kept, the relay stops reading until the loop reports room,
// and every line arrives in order.
TEST(RelayFileFifoTest, APipeWithoutRoomKeepsTheRestAndHoldsTheReading) {
  report::set_program_name("daemon");
  int fifo[2];
  ASSERT_EQ(pipe2(fifo, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(fifo[1], F_SETPIPE_SZ, 4096), 4096);
  int child[2];
  ASSERT_EQ(pipe2(child, O_CLOEXEC), 0);
  daemon_options options;
  options.output_file = "fifo";
  relay_state relay;
  relay.file.writer.fd = fifo[1];
  event_loop loop;
  ASSERT_EQ(event_loop_open(&loop), 0);
  output_pipe* pipe = relay_add_pipe(relay, options, loop, child[0]);
  std::string lines;
  for (int i = 0; i < 200; ++i) lines += std::to_string(i) + std::string(60, '.') + "\n";
  ASSERT_EQ(write(child[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  relay_ready_output(relay, options, loop, pipe);
  EXPECT_TRUE(writer_stuck(relay.file.writer));
  ASSERT_EQ(write(child[1], "after\n", 6), 6);
  relay_ready_output(relay, options, loop, pipe);
  int unread = 0;
  EXPECT_EQ(ioctl(child[0], FIONREAD, &unread), 0);
  EXPECT_EQ(unread, 6) << "not read while the file is stuck";
  std::string got;
  for (int round = 0; round < 1000 && got.size() < lines.size() + 6; ++round) {
    char page[4096];
    ssize_t length = read(fifo[0], page, sizeof page);
    if (length > 0) got.append(page, static_cast<size_t>(length));
    loop_event event;
    if (has_event(loop) && event_loop_wait(&loop, &event) == 0 &&
        event.kind == event_kind::writable)
      relay_output_ready(relay, options, loop, event.data);
  }
  EXPECT_EQ(got, lines + "after\n");
  EXPECT_FALSE(relay.file.loss.losing);
  close(child[1]);
  relay_release_all(relay, options, loop);
  event_loop_close(&loop);
  for (int fd : fifo) close(fd);
}

// The same pipe with --output-stall=0: what it has no room for is lost at
// once, but the rest of a line it took in part still follows, so its
// reader gets whole lines only; the lines lost are counted exactly.
TEST(RelayFileFifoTest, APipeThatDropsGetsNoTornLine) {
  report::set_program_name("daemon");
  int fifo[2];
  ASSERT_EQ(pipe2(fifo, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(fcntl(fifo[1], F_SETPIPE_SZ, 4096), 4096);
  int child[2];
  ASSERT_EQ(pipe2(child, O_CLOEXEC), 0);
  daemon_options options;
  options.output_file = "fifo";
  options.output_stall_secs = 0;
  relay_state relay;
  relay.file.writer.fd = fifo[1];
  event_loop loop;
  ASSERT_EQ(event_loop_open(&loop), 0);
  output_pipe* pipe = relay_add_pipe(relay, options, loop, child[0]);
  constexpr int LINES = 200;
  std::string lines;
  for (int i = 0; i < LINES; ++i) lines += std::to_string(i) + std::string(60, '.') + "\n";
  ASSERT_EQ(write(child[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::testing::internal::CaptureStderr();
  relay_ready_output(relay, options, loop, pipe);
  const uint64_t lost = relay.file.loss.lines;
  auto drain = [&] {
    std::string got;
    char page[4096];
    for (ssize_t length; (length = read(fifo[0], page, sizeof page)) > 0;)
      got.append(page, static_cast<size_t>(length));
    return got;
  };
  std::string got = drain();
  // The next line finds room: the rest kept goes first.
  ASSERT_EQ(write(child[1], "end\n", 4), 4);
  relay_ready_output(relay, options, loop, pipe);
  got += drain();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_GE(got.size(), 4u);
  const std::string before_end = got.substr(0, got.size() - 4);
  EXPECT_EQ(got.substr(before_end.size()), "end\n");
  EXPECT_EQ(before_end, lines.substr(0, before_end.size())) << "a torn line";
  ASSERT_FALSE(before_end.empty());
  EXPECT_EQ(before_end.back(), '\n') << "a torn line";
  const auto received =
      static_cast<uint64_t>(std::count(before_end.begin(), before_end.end(), '\n'));
  EXPECT_LT(received, static_cast<uint64_t>(LINES));
  EXPECT_EQ(lost, LINES - received);
  close(child[1]);
  relay_release_all(relay, options, loop);
  event_loop_close(&loop);
  for (int fd : fifo) close(fd);
}

}  // namespace
