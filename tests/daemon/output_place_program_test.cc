// The built supervisor's output file where the service can write its
// directory: links planted at the file's name are never followed, at a
// SIGHUP reopen nor in the moment of a rotation; and -o naming a FIFO.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::file_contains;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_if_exists;
using test_support::shell_quoted;
using test_support::wait_exit;
using test_support::wait_until;

constexpr int LONG = 20000;  // ms: generous waits for what must happen

// When the link is put at the output file's name.
enum class planted_at {
  hangup,    // after the service moved the file away, before SIGHUP with -H
  rotation,  // again and again, the moment the name is free, during rotations
};

struct planted_case {
  const char* name;
  const char* target;  // relative to the test's directory
  planted_at when;
};

const planted_case PLANTED_CASES[] = {
    {"AtHangupToARootFile", "victim", planted_at::hangup},
    {"AtHangupToANameInARootOnlyDirectory", "closed/made", planted_at::hangup},
    {"AtRotationToARootFile", "victim", planted_at::rotation},
    {"AtRotationToANameInARootOnlyDirectory", "closed/made", planted_at::rotation},
};

// A service run as nobody, whose log directory is nobody's, beside a file
// of root's ("victim", 0644) and a directory only root can enter
// ("closed"): whatever link it puts at its output file's name, the
// supervisor (root) changes nothing outside the service's own files.
class DaemonPlantedLink : public DaemonProgramTest,
                          public ::testing::WithParamInterface<planted_case> {
 protected:
  void SetUp() override {
    if (!test_support::running_as_root()) GTEST_SKIP() << "switching users needs root";
    passwd* entry = getpwnam("nobody");
    if (entry == nullptr) GTEST_SKIP() << "no user nobody";
    // nobody passes through to its directory, and no further.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(path("logs").c_str(), 0755), 0);
    ASSERT_EQ(chown(path("logs").c_str(), entry->pw_uid, entry->pw_gid), 0);
    test_support::write_file(path("victim"), "root's own\n", 0644);
    ASSERT_EQ(chmod(path("victim").c_str(), 0644), 0);
    ASSERT_EQ(mkdir(path("closed").c_str(), 0700), 0);
  }

  std::string out() const { return path("logs") + "/app.log"; }
  std::string target() const { return path(GetParam().target); }

  void expect_nothing_outside_changed() {
    EXPECT_EQ(read_if_exists(path("victim")), "root's own\n");
    struct stat status {};
    ASSERT_EQ(stat(path("victim").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    EXPECT_EQ(status.st_uid, 0u);
    EXPECT_TRUE(test_support::list_directory(path("closed")).empty());
  }

  void plant_before_hangup();
  void plant_during_rotations();
};

// The service moves its file away and puts the link in its place; the
// reopen is refused under the file's name and the moved file stays in use.
void DaemonPlantedLink::plant_before_hangup() {
  std::string script = "echo before; mv logs/app.log logs/app.log.old; ln -s " +
                       shell_quoted(target()) +
                       " logs/app.log; touch logs/planted; "
                       "while [ ! -e logs/go ]; do sleep 0.02; done; echo after; exec sleep 60";
  start_supervised({"-u", "nobody", "-H", "-o", out(), "sh", "-c", script});
  ASSERT_TRUE(wait_until([&] { return test_support::path_exists(path("logs/planted")); }, LONG))
      << stderr_text();
  ASSERT_EQ(kill(supervisor, SIGHUP), 0);
  ASSERT_TRUE(wait_until([&] { return !stderr_text().empty(); }, LONG));
  test_support::write_file(path("logs/go"), "");
  ASSERT_TRUE(wait_until([&] { return file_contains(path("logs/app.log.old"), "after\n"); }, LONG))
      << "the file in use stays";
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  EXPECT_EQ(stderr_text(), "daemon: " + out() + ": open: Too many levels of symbolic links\n");
  EXPECT_EQ(read_if_exists(path("logs/app.log.old")), "before\nafter\n");
  EXPECT_EQ(test_support::link_target(out()), target()) << "the link is left as it was";
}

// The link is put at the name the moment each rotation has moved the file
// away; a rotation that finds it there is refused and tried again later.
void DaemonPlantedLink::plant_during_rotations() {
  constexpr long LINES = 50000;
  std::string flood = "while [ ! -e logs/go ]; do sleep 0.02; done; awk 'BEGIN { for (i = 0; i < " +
                      std::to_string(LINES) + "; i++) printf \"line %09d %084d\\n\", i, 0 }'";
  // The file is opened before the first link can be planted.
  ASSERT_EQ(start({"-u", "nobody", "--output-max-size=8k", "--output-keep=3", "-o", out(), "sh",
                   "-c", flood}),
            0)
      << stderr_text();
  ASSERT_GT(detached, 0);
  std::atomic<bool> done{false};
  std::atomic<long> planted{0};
  std::thread planter([&] {
    while (!done) {
      if (symlink(target().c_str(), out().c_str()) == 0) ++planted;
    }
  });
  test_support::write_file(path("logs/go"), "");
  int ended = wait_exit(detached, 60000);
  done = true;
  planter.join();
  EXPECT_EQ(ended, 0);
  // A rotation refused is reported under the file's name, and only so.
  for (const std::string& report : test_support::split_lines(stderr_text()))
    ASSERT_EQ(report, "daemon: " + out() + ": open: File exists");
  RecordProperty("planted", std::to_string(planted.load()));
}

TEST_P(DaemonPlantedLink, NothingOutsideTheServicesFilesChanges) {
  if (GetParam().when == planted_at::hangup) {
    plant_before_hangup();
  } else {
    plant_during_rotations();
  }
  expect_nothing_outside_changed();
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonPlantedLink, ::testing::ValuesIn(PLANTED_CASES),
                         test_support::case_name());

// -o naming a FIFO: opened without waiting for a reader.
using DaemonFifoOutput = DaemonProgramTest;

TEST_F(DaemonFifoOutput, WithoutAReaderTheStartFailsAtOnce) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(start({"-P", path("s.pid"), "-o", path("fifo"), "true"}), 7)
      << "the start returns, with the output file's status";
  EXPECT_EQ(stderr_text(), "daemon: " + path("fifo") + ": No such device or address\n");
  EXPECT_EQ(detached, 0) << "nothing was left running";
  EXPECT_FALSE(test_support::path_exists(path("s.pid")));
}

TEST_F(DaemonFifoOutput, WithAReaderTheLinesArriveThroughADescriptorThatNeverWaits) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  start_supervised({"-o", path("fifo"), "sh", "-c", "echo one; echo two; exec sleep 60"});
  std::string got;
  ASSERT_TRUE(wait_until(
      [&] {
        char buffer[256];
        ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        return got.size() >= 8;
      },
      LONG));
  EXPECT_EQ(got, "one\ntwo\n");
  // The supervisor's descriptor for the FIFO is non-blocking.
  bool seen = false;
  for (int fd : test_support::open_fds(supervisor)) {
    if (test_support::fd_target(supervisor, fd) != path("fifo")) continue;
    std::string info =
        read_if_exists("/proc/" + std::to_string(supervisor) + "/fdinfo/" + std::to_string(fd));
    size_t at = info.find("flags:");
    ASSERT_NE(at, std::string::npos) << info;
    long flags = std::stol(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & O_NONBLOCK, 0) << info;
    seen = true;
  }
  EXPECT_TRUE(seen);
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  close(reader);
  EXPECT_EQ(stderr_text(), "");
}

// A FIFO's reader keeps what it takes: there is nothing to rotate, and the
// FIFO stays where it is.
TEST_F(DaemonFifoOutput, IsNeverRotated) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string lines;
  for (int i = 0; i < 25; ++i) lines += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
  test_support::write_file(path("printed"), lines);
  start_supervised(
      {"--output-max-size=1k", "-o", path("fifo"), "sh", "-c", "cat printed; exec sleep 60"});
  std::string got;
  wait_until(
      [&] {
        char buffer[4096];
        ssize_t n = read(reader, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        return got.size() >= lines.size();
      },
      LONG);
  EXPECT_TRUE(got == lines) << got.size() << " bytes";
  ASSERT_EQ(kill(supervisor, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor), 0);
  close(reader);
  struct stat status {};
  ASSERT_EQ(lstat(path("fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_FALSE(test_support::path_exists(path("fifo.1")));
  EXPECT_EQ(stderr_text(), "");
}

}  // namespace
