// The output file as every open of it has it: at the start, on SIGHUP and
// after a rotation.
#include "daemon/output_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/eftype.h"
#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

TEST(OutputFileOpenTest, AppendsToWhatIsThereAndIsNotInherited) {
  test_support::temp_dir dir;
  std::string path = dir / "out";
  test_support::write_file(path, "before\n", 0640);
  int fd = output_file_open(path.c_str(), OUTPUT_FILE_MODE);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(write(fd, "after\n", 6), 6);
  close(fd);
  EXPECT_EQ(test_support::read_file(path), "before\nafter\n");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u) << "an existing file keeps its mode";
}

TEST(OutputFileOpenTest, CreatesAMissingFileWithTheModeGiven) {
  test_support::temp_dir dir;
  std::string path = dir / "new";
  mode_t saved = umask(0);
  int fd = output_file_open(path.c_str(), 0604);
  umask(saved);
  ASSERT_GE(fd, 0);
  close(fd);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);
  EXPECT_EQ(output_file_open((dir / "missing/out").c_str(), OUTPUT_FILE_MODE), -1);
  EXPECT_EQ(errno, ENOENT);
}

// What the start finds under the name of -o (made by sh in the test's
// directory, where "victim" and the directory "closed" lie beside it), and
// the error it is refused with; 0 where it is taken.
struct start_case {
  const char* name;
  const char* put_there;
  const char* output;  // -o, relative to the directory unless absolute
  int error;
  bool needs_root;   // to give a file to another user
  const char* user;  // -u
  bool reader;       // the test holds "out" open for reading
};

const start_case START_CASES[] = {
    {"MissingFile", "true", "out", 0, false, nullptr, false},
    {"OwnFile", "echo old > out", "out", 0, false, nullptr, false},
    {"FifoWithAReader", "mkfifo out", "out", 0, false, nullptr, true},
    {"LinkToAFile", "ln -s victim out", "out", ELOOP, false, nullptr, false},
    {"LinkToANameInAClosedDirectory", "ln -s closed/made out", "out", ELOOP, false, nullptr, false},
    {"LinkToADirectory", "ln -s closed out", "out", ELOOP, false, nullptr, false},
    {"FileWithASecondName", "ln victim out", "out", ENOTOURS, false, nullptr, false},
    {"Directory", "mkdir out", "out", EISDIR, false, nullptr, false},
    {"CharacterDevice", "true", "/dev/null", EFTYPE, false, nullptr, false},
    {"NameEndingInASlash", "true", "closed/", EISDIR, false, nullptr, false},
    {"FifoWithoutAReader", "mkfifo out", "out", ENXIO, false, nullptr, false},
    {"MissingDirectory", "true", "none/out", ENOENT, false, nullptr, false},
    {"AnotherUsersFile", "echo theirs > out && chown nobody out", "out", ENOTOURS, true, nullptr,
     false},
    {"TheServiceUsersFile", "echo theirs > out && chown nobody out", "out", 0, true, "nobody",
     false},
    {"AnotherUsersFifo", "mkfifo out && chown nobody out", "out", ENOTOURS, true, nullptr, true},
};

class OutputFileStartTest : public ::testing::TestWithParam<start_case> {
 protected:
  void TearDown() override {
    output_file_close(relay_);
    if (reader_ >= 0) close(reader_);
  }
  test_support::temp_dir dir_;
  relay_state relay_;
  daemon_options options_;
  int reader_ = -1;
};

TEST_P(OutputFileStartTest, TakesOnlyTheServicesOwnFileOrFifoAndChangesNothingElse) {
  const start_case& c = GetParam();
  if (c.needs_root && (!test_support::running_as_root() || getpwnam("nobody") == nullptr))
    GTEST_SKIP() << "giving a file away needs root and a user nobody";
  std::string setup = "cd " + test_support::shell_quoted(dir_.path()) +
                      " && echo victim > victim && chmod 644 victim && mkdir -m 700 closed && " +
                      c.put_there;
  ASSERT_EQ(std::system(setup.c_str()), 0) << setup;
  if (c.reader) {
    reader_ = open((dir_ / "out").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader_, 0);
  }
  std::string output = c.output[0] == '/' ? c.output : dir_ / c.output;
  options_.output_file = output.c_str();
  options_.user = c.user;
  errno = 0;
  int result = output_file_start(relay_, options_);
  EXPECT_EQ(result == -1 ? errno : 0, c.error) << error_text(errno);
  EXPECT_EQ(result, c.error == 0 ? 0 : -1);
  EXPECT_EQ(relay_.file.writer.fd >= 0, c.error == 0);
  if (c.error == 0) {
    int flags = fcntl(relay_.file.writer.fd, F_GETFL);
    EXPECT_NE(flags & O_APPEND, 0);
    EXPECT_NE(flags & O_NONBLOCK, 0) << "never waiting for a FIFO's reader";
    EXPECT_NE(fcntl(relay_.file.writer.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(relay_.place.dir_fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Nothing but the name itself was opened, let alone made or changed.
  EXPECT_EQ(test_support::read_file(dir_ / "victim"), "victim\n");
  struct stat victim {};
  ASSERT_EQ(stat((dir_ / "victim").c_str(), &victim), 0);
  EXPECT_EQ(victim.st_mode & 07777, 0644u);
  EXPECT_TRUE(test_support::list_directory(dir_ / "closed").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, OutputFileStartTest, ::testing::ValuesIn(START_CASES),
                         test_support::case_name());

}  // namespace
