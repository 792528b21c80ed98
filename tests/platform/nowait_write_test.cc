// Writing without waiting: how each kind of descriptor is written, and the
// reports on standard error that never wait for it.
#include "platform/nowait_write.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "platform/err.h"
#include "support/case_names.h"
#include "support/own_process.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

// The two ends of a descriptor to write: `write_end` is handed to
// open_nowait, `read_end` (or -1) reads what arrives.
struct ends {
  int write_end = -1;
  int read_end = -1;
};

ends make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[1], fds[0]};
}

ends make_socket() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {fds[0], fds[1]};
}

ends make_file() {
  static test_support::temp_dir dir;
  return {open((dir / "file").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600), -1};
}

struct kind_case {
  const char* name;
  ends (*make)();
  nowait_kind kind;
};

class NowaitKindTest : public ::testing::TestWithParam<kind_case> {};

TEST_P(NowaitKindTest, EachDescriptorIsWrittenItsOwnWay) {
  const kind_case& c = GetParam();
  ends made = c.make();
  ASSERT_GE(made.write_end, 0);
  EXPECT_EQ(nowait_kind_of(made.write_end), c.kind);
  EXPECT_EQ(write_nowait(made.write_end, c.kind, "line\n", 5), 5);
  EXPECT_EQ(fcntl(made.write_end, F_GETFL) & O_NONBLOCK, 0) << "the shared description changed";
  if (made.read_end >= 0) {
    char got[8] = {};
    EXPECT_EQ(read(made.read_end, got, sizeof got), 5);
    EXPECT_EQ(std::string(got), "line\n");
  }
  for (int fd : {made.write_end, made.read_end}) {
    if (fd >= 0) close(fd);
  }
}

const kind_case KIND_CASES[] = {
    {"PipeIsPolledForRoom", make_pipe, nowait_kind::pipe},
    {"SocketIsSentToWithoutWaiting", make_socket, nowait_kind::socket},
    {"FileIsWrittenAsItIs", make_file, nowait_kind::plain},
};

INSTANTIATE_TEST_SUITE_P(Kinds, NowaitKindTest, ::testing::ValuesIn(KIND_CASES),
                         test_support::case_name());

// The blocking description of a pipe: a write that finds no room is refused
// at once, one with room takes at most PIPE_BUF bytes, and the description
// stays blocking for whoever shares it.
TEST(NowaitWriteTest, AFullPipeRefusesInsteadOfWaiting) {
  ends made = make_pipe();
  ASSERT_GE(made.write_end, 0);
  ASSERT_EQ(fcntl(made.write_end, F_SETPIPE_SZ, 2 * 4096), 2 * 4096);
  std::string pages(3 * 4096, 'p');
  EXPECT_EQ(write_nowait(made.write_end, nowait_kind::pipe, pages.data(), pages.size()), 4096);
  EXPECT_EQ(write_nowait(made.write_end, nowait_kind::pipe, pages.data(), pages.size()), 4096);
  EXPECT_EQ(write_nowait(made.write_end, nowait_kind::pipe, "x", 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(fcntl(made.write_end, F_GETFL) & O_NONBLOCK, 0);
  char page[4096];
  ASSERT_EQ(read(made.read_end, page, sizeof page), 4096);
  EXPECT_EQ(write_nowait(made.write_end, nowait_kind::pipe, "x", 1), 1) << "room again";
  for (int fd : {made.write_end, made.read_end}) close(fd);
}

TEST(NowaitWriteTest, APipeWithoutReaderTellsEpipe) {
  ends made = make_pipe();
  ASSERT_GE(made.write_end, 0);
  close(made.read_end);
  auto saved = signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_nowait(made.write_end, nowait_kind::pipe, "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  signal(SIGPIPE, saved);
  close(made.write_end);
}

// What a report writes on standard error when that is `err_fd`.
template <typename Report>
std::string reported_to(int err_fd, int read_fd, Report report) {
  int saved = dup(STDERR_FILENO);
  if (saved < 0 || dup2(err_fd, STDERR_FILENO) != STDERR_FILENO) return "(no standard error)";
  report();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string got(2048, '\0');
  ssize_t length = read(read_fd, got.data(), got.size());
  return got.substr(0, length < 0 ? 0 : static_cast<size_t>(length));
}

TEST(TryWarnTest, SaysWhatWarnAndWarnxSay) {
  report::set_program_name("program");
  ends made = make_pipe();
  ASSERT_GE(made.write_end, 0);
  ASSERT_EQ(fcntl(made.read_end, F_SETFL, O_NONBLOCK), 0);
  auto both = [&](auto blocking, auto nowait) {
    EXPECT_EQ(reported_to(made.write_end, made.read_end, nowait),
              reported_to(made.write_end, made.read_end, blocking));
  };
  both([] { report::warnx("%s: %d lines lost", "syslog", 3); },
       [] { report::try_warnx("%s: %d lines lost", "syslog", 3); });
  both(
      [] {
        errno = ENOSPC;
        report::warn("%s: write", "out");
      },
      [] {
        errno = ENOSPC;
        report::try_warn("%s: write", "out");
      });
  EXPECT_EQ(reported_to(made.write_end, made.read_end, [] { report::try_warnx("plain"); }),
            "program: plain\n");
  close(made.write_end);
  close(made.read_end);
}

TEST(TryWarnTest, AFullStandardErrorDropsTheReportWithoutWaiting) {
  test_support::in_child([] {
    report::set_program_name("program");
    ends made = make_pipe();
    if (made.write_end < 0) return 1;
    if (fcntl(made.write_end, F_SETPIPE_SZ, 4096) != 4096) return 2;
    if (dup2(made.write_end, STDERR_FILENO) != STDERR_FILENO) return 3;
    std::string page(4096, 'p');
    if (write(STDERR_FILENO, page.data(), page.size()) != 4096) return 4;
    report::try_warnx("dropped");  // would wait for ever with warnx
    char got[4097];
    if (read(made.read_end, got, sizeof got) != 4096) return 5;
    report::try_warnx("taken");
    ssize_t length = read(made.read_end, got, sizeof got);
    if (std::string(got, length < 0 ? 0 : static_cast<size_t>(length)) != "program: taken\n")
      return 6;
    return 0;
  });
}

}  // namespace
