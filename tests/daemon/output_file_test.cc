// The output file as every open of it has it: at the start, on SIGHUP and
// after a rotation.
#include "daemon/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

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

}  // namespace
