#include "platform/fflags.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

struct parse_case {
  const char* text;
  unsigned long set;
  unsigned long clear;
};
void PrintTo(const parse_case& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

const parse_case PARSE_CASES[] = {
    {"", 0, 0},
    {"uchg", UF_IMMUTABLE, 0},
    {"uimmutable", UF_IMMUTABLE, 0},
    {"schg", SF_IMMUTABLE, 0},
    {"simmutable", SF_IMMUTABLE, 0},
    {"schange", SF_IMMUTABLE, 0},
    {"uappnd", UF_APPEND, 0},
    {"uappend", UF_APPEND, 0},
    {"sappnd", SF_APPEND, 0},
    {"sappend", SF_APPEND, 0},
    {"nodump", UF_NODUMP, 0},
    {"nouchg", 0, UF_IMMUTABLE},
    {"nouimmutable", 0, UF_IMMUTABLE},
    {"noschg", 0, SF_IMMUTABLE},
    {"nosimmutable", 0, SF_IMMUTABLE},
    {"noschange", 0, SF_IMMUTABLE},
    {"nouappnd", 0, UF_APPEND},
    {"nouappend", 0, UF_APPEND},
    {"nosappnd", 0, SF_APPEND},
    {"nosappend", 0, SF_APPEND},
    {"dump", 0, UF_NODUMP},
    {"uchg,nodump", UF_IMMUTABLE | UF_NODUMP, 0},
    {"schg sappnd", SF_IMMUTABLE | SF_APPEND, 0},
    {",uappnd,,noschg,", UF_APPEND, SF_IMMUTABLE},
    // The later of two contrary words wins.
    {"uchg,nouchg", 0, UF_IMMUTABLE},
    {"dump,nodump", UF_NODUMP, 0},
};

class FlagNames : public testing::TestWithParam<parse_case> {};

TEST_P(FlagNames, ParseToSetAndClearBits) {
  const parse_case& c = GetParam();
  std::string text = c.text;
  char* pointer = text.data();
  unsigned long set = 99;
  unsigned long clear = 99;
  ASSERT_EQ(strtofflags(&pointer, &set, &clear), 0) << c.text;
  EXPECT_EQ(set, c.set) << c.text;
  EXPECT_EQ(clear, c.clear) << c.text;
  // The text itself is never cut, so it can still be logged whole.
  EXPECT_EQ(std::string(pointer), c.text);
}

INSTANTIATE_TEST_SUITE_P(Texts, FlagNames, testing::ValuesIn(PARSE_CASES));

TEST(FlagNamesRefused, PointerLeftOnTheBadWord) {
  struct refused_case {
    const char* text;
    const char* left;
  };
  const refused_case cases[] = {
      {"bogus", "bogus"},
      {"uchg,bogus", "bogus"},
      {"uchg,UCHG,nodump", "UCHG,nodump"},
      {"arch", "arch"},
      {"nonodump", "nonodump"},
      {"no", "no"},
      {"uchg;nodump", "uchg;nodump"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    char* pointer = text.data();
    unsigned long set = 7;
    EXPECT_NE(strtofflags(&pointer, &set, nullptr), 0) << c.text;
    EXPECT_EQ(std::string(pointer), c.left) << c.text;
    EXPECT_EQ(set, 7u) << "no bits are stored on failure";
  }
}

// The tests below need a file system that keeps attributes; ext4 and
// recent tmpfs do, overlay and older tmpfs may not.
std::string attribute_directory_base() {
  std::vector<std::string> candidates;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    candidates.push_back(tmp);
  candidates.insert(candidates.end(), {"/tmp", "/var/tmp", "."});
  for (const std::string& base : candidates) {
    std::string probe = base + "/fflags-probe.XXXXXX";
    int fd = ::mkstemp(probe.data());
    if (fd < 0) continue;
    int bits = 0;
    bool kept = ::ioctl(fd, FS_IOC_GETFLAGS, &bits) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    if (kept) return base;
  }
  return {};
}

int raw_bits(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  int bits = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &bits) != 0) bits = -1;
  ::close(fd);
  return bits;
}

// Files made here lose the three bits again before they are removed, so an
// immutable file never outlives a failed test.
class FileFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = attribute_directory_base();
    if (base.empty()) GTEST_SKIP() << "no file system here keeps inode attributes";
    std::string pattern = base + "/fflags-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/file";
    test_support::write_file(file_, "contents");
  }

  void TearDown() override {
    if (dir_.empty()) return;
    for (const std::string& path : {file_, dir_ + "/sub", dir_}) {
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (fd < 0) continue;
      int bits = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &bits) == 0 &&
          (bits & (FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL)) != 0) {
        bits &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL);
        ::ioctl(fd, FS_IOC_SETFLAGS, &bits);
      }
      ::close(fd);
    }
    for (const char* name : {"/link", "/dangling", "/fifo", "/file"})
      ::unlink((dir_ + name).c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string file_;
};

TEST_F(FileFlagsTest, NodumpRoundTripKeepsTheOtherBits) {
  int before = raw_bits(file_);
  ASSERT_GE(before, 0);
  ASSERT_EQ(chflags(file_.c_str(), UF_NODUMP), 0) << std::strerror(errno);
  EXPECT_EQ(raw_bits(file_), before | FS_NODUMP_FL);
  EXPECT_EQ(path_file_flags(file_.c_str(), false), UF_NODUMP);
  EXPECT_EQ(path_file_flags(file_.c_str(), true), UF_NODUMP);

  int fd = ::open(file_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd_file_flags(fd), UF_NODUMP);
  ASSERT_EQ(fchflags(fd, 0), 0);
  EXPECT_EQ(fd_file_flags(fd), 0u);
  ::close(fd);
  // Bits outside the three (extents on ext4) are untouched.
  EXPECT_EQ(raw_bits(file_), before);
}

TEST_F(FileFlagsTest, ChflagsFollowsLinksAndTheLstatViewDoesNot) {
  ASSERT_EQ(::symlink("file", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(chflags((dir_ + "/link").c_str(), UF_NODUMP), 0);
  EXPECT_EQ(path_file_flags(file_.c_str(), false), UF_NODUMP);
  EXPECT_EQ(path_file_flags((dir_ + "/link").c_str(), true), UF_NODUMP);
  EXPECT_EQ(path_file_flags((dir_ + "/link").c_str(), false), 0u);
}

TEST_F(FileFlagsTest, DirectoriesKeepFlags) {
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(chflags(sub.c_str(), UF_NODUMP), 0);
  EXPECT_EQ(path_file_flags(sub.c_str(), false), UF_NODUMP);
}

TEST_F(FileFlagsTest, OtherFileTypesAreNeitherOpenedNorChanged) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO without a writer would hang a blocking open.
  EXPECT_EQ(path_file_flags(fifo.c_str(), true), 0u);
  errno = 0;
  EXPECT_EQ(chflags(fifo.c_str(), UF_NODUMP), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);

  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  EXPECT_EQ(path_file_flags((dir_ + "/dangling").c_str(), true), 0u);
  EXPECT_EQ(chflags((dir_ + "/dangling").c_str(), UF_NODUMP), -1);
  EXPECT_EQ(errno, ENOENT);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(fd_file_flags(fds[0]), 0u);
  EXPECT_EQ(fchflags(fds[0], UF_NODUMP), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(FileFlagsTest, ImmutableAndAppendOnlyAsRoot) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root";
  struct bit_case {
    unsigned long given;
    int inode_bit;
    std::uint32_t read_back;
  };
  const bit_case cases[] = {
      {UF_IMMUTABLE, FS_IMMUTABLE_FL, SF_IMMUTABLE},
      {SF_IMMUTABLE, FS_IMMUTABLE_FL, SF_IMMUTABLE},
      {UF_APPEND, FS_APPEND_FL, SF_APPEND},
      {SF_APPEND, FS_APPEND_FL, SF_APPEND},
      {SF_IMMUTABLE | UF_APPEND | UF_NODUMP, FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL,
       SF_IMMUTABLE | SF_APPEND | UF_NODUMP},
  };
  const int before = raw_bits(file_);
  for (const auto& c : cases) {
    ASSERT_EQ(chflags(file_.c_str(), c.given), 0) << std::strerror(errno);
    EXPECT_EQ(raw_bits(file_), before | c.inode_bit);
    EXPECT_EQ(path_file_flags(file_.c_str(), false), c.read_back);
    if (c.inode_bit & FS_IMMUTABLE_FL) {
      // The kernel enforces it: no open for writing while it is set.
      EXPECT_LT(::open(file_.c_str(), O_WRONLY), 0);
      EXPECT_EQ(errno, EPERM);
    }
    ASSERT_EQ(chflags(file_.c_str(), 0), 0);
    EXPECT_EQ(raw_bits(file_), before);
  }
}

TEST(FileFlagsWithoutAttributes, ReadAsZeroAndSettingIsNotSupported) {
  // procfs keeps no inode attributes.
  const char* path = "/proc/self/status";
  EXPECT_EQ(path_file_flags(path, true), 0u);
  errno = 0;
  EXPECT_EQ(chflags(path, UF_NODUMP), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  int fd = ::open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd_file_flags(fd), 0u);
  EXPECT_EQ(fchflags(fd, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(fd);
}

TEST(FileFlagsMissing, ReportsTheError) {
  test_support::temp_dir dir;
  errno = 0;
  EXPECT_EQ(chflags((dir / "missing").c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 1234;
  EXPECT_EQ(path_file_flags((dir / "missing").c_str(), false), 0u);
  EXPECT_EQ(errno, 1234) << "reading leaves errno alone";
  EXPECT_EQ(fchflags(-1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
