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
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// parse_case. Without it a failing case would be shown as raw bytes.
void PrintTo(const parse_case& c, std::ostream* os) {
  *os << '"' << c.text << '"';
}

// Commas and spaces both separate words, and empty words are skipped: ",uappnd,,noschg," sets the
// append bit and clears the immutable one. A later word also takes its bit out of the other mask,
// so "uchg,noschg" ends with nothing to set.
const parse_case PARSE_CASES[] = {
    {"", 0, 0},
    {"uchg", FS_IMMUTABLE_FL, 0},
    {"uimmutable", FS_IMMUTABLE_FL, 0},
    {"schg", FS_IMMUTABLE_FL, 0},
    {"simmutable", FS_IMMUTABLE_FL, 0},
    {"schange", FS_IMMUTABLE_FL, 0},
    {"uappnd", FS_APPEND_FL, 0},
    {"uappend", FS_APPEND_FL, 0},
    {"sappnd", FS_APPEND_FL, 0},
    {"sappend", FS_APPEND_FL, 0},
    {"nodump", FS_NODUMP_FL, 0},
    {"nouchg", 0, FS_IMMUTABLE_FL},
    {"nouimmutable", 0, FS_IMMUTABLE_FL},
    {"noschg", 0, FS_IMMUTABLE_FL},
    {"nosimmutable", 0, FS_IMMUTABLE_FL},
    {"noschange", 0, FS_IMMUTABLE_FL},
    {"nouappnd", 0, FS_APPEND_FL},
    {"nouappend", 0, FS_APPEND_FL},
    {"nosappnd", 0, FS_APPEND_FL},
    {"nosappend", 0, FS_APPEND_FL},
    {"dump", 0, FS_NODUMP_FL},
    {"uchg,nodump", FS_IMMUTABLE_FL | FS_NODUMP_FL, 0},
    {"schg sappnd", FS_IMMUTABLE_FL | FS_APPEND_FL, 0},
    {",uappnd,,noschg,", FS_APPEND_FL, FS_IMMUTABLE_FL},
    // User and system names reach the same bit: the later word wins.
    {"uchg,noschg", 0, FS_IMMUTABLE_FL},
    // The later of two contrary words wins.
    {"uchg,nouchg", 0, FS_IMMUTABLE_FL},
    {"dump,nodump", FS_NODUMP_FL, 0},
};

class FlagNames : public testing::TestWithParam<parse_case> {};

TEST_P(FlagNames, ParseToSetAndClearBits) {
  const parse_case& c = GetParam();
  std::string text = c.text;
  char* pointer = text.data();
  // Starting from 99 shows that both masks are written even when the result is 0, as for the empty
  // text.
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
  // Parsing stops at the first unknown word and leaves the rest in place: in "uchg,UCHG,nodump"
  // the first word is accepted, the second fails because case matters, and "UCHG,nodump" remains.
  // A semicolon is no separator, so "uchg;nodump" is one bad word. The opposite of "nodump" is
  // "dump", not "nonodump".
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
    // A marker value: in "uchg,bogus" a good word comes before the bad one, and even its bit must
    // not reach the caller.
    unsigned long set = 7;
    errno = 0;
    // The clear mask may be null when the caller has no use for it.
    EXPECT_EQ(strtofflags(&pointer, &set, nullptr), -1) << c.text;
    EXPECT_EQ(errno, EINVAL) << c.text;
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
    // mkstemp writes the real name over the Xs, so probe afterwards names the file to unlink.
    int fd = ::mkstemp(probe.data());
    if (fd < 0) continue;
    int bits = 0;
    bool kept = ::ioctl(fd, FS_IOC_GETFLAGS, &bits) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    if (kept) return base;
  }
  // An empty result makes SetUp skip the test.
  return {};
}

// Reads the attribute word past the code under test, including bits outside the three, or gives -1
// on failure.
int raw_bits(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return -1;
  int bits = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &bits) != 0) bits = -1;
  ::close(fd);
  return bits;
}

// The flags by name, through a descriptor of the file (links followed or
// not): the calls under test work on descriptors only.
int open_for_flags(const std::string& path, bool follow_links) {
  return ::open(path.c_str(),
                O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
}

unsigned long flags_of(const std::string& path, bool follow_links) {
  const int fd = open_for_flags(path, follow_links);
  // A path that cannot be opened reads as 0, the same as a file without flags. The checks on
  // dangling links and on links not followed count on this.
  if (fd < 0) return 0;
  const unsigned long flags = known_file_flags(fd);
  ::close(fd);
  return flags;
}

int set_flags_of(const std::string& path, unsigned long flags) {
  const int fd = open_for_flags(path, true);
  if (fd < 0) return -1;
  const int result = fchflags(fd, flags);
  // close may change errno, and callers check the one left by fchflags. When the open fails, its
  // own errno is what they see.
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return result;
}

// Files made here lose the three bits again before they are removed, so an
// immutable file never outlives a failed test.
class FileFlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string base = attribute_directory_base();
    // Skipping here leaves dir_ empty. TearDown still runs after a skip, and the empty name tells
    // it that there is nothing to remove.
    if (base.empty()) GTEST_SKIP() << "no file system here keeps inode attributes";
    std::string pattern = base + "/fflags-test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/file";
    test_support::write_file(file_, "contents");
  }

  void TearDown() override {
    if (dir_.empty()) return;
    // The directory is included because an immutable or append-only directory would refuse to have
    // its entries removed. This loop must therefore finish before the unlinks below.
    for (const std::string& path : {file_, dir_ + "/sub", dir_}) {
      int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      if (fd < 0) continue;
      int bits = 0;
      if (::ioctl(fd, FS_IOC_GETFLAGS, &bits) == 0 &&
          (bits & (FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL)) != 0) {
        // Only the three bits are dropped; the others are written back as they were read.
        bits &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL);
        ::ioctl(fd, FS_IOC_SETFLAGS, &bits);
      }
      ::close(fd);
    }
    // Most tests create only some of these names; unlinking a missing one fails harmlessly. The
    // directory goes last, since rmdir needs it empty.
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
  ASSERT_EQ(set_flags_of(file_, FS_NODUMP_FL), 0) << std::strerror(errno);
  EXPECT_EQ(raw_bits(file_), before | FS_NODUMP_FL);
  EXPECT_EQ(flags_of(file_, false), static_cast<unsigned long>(FS_NODUMP_FL));
  EXPECT_EQ(flags_of(file_, true), static_cast<unsigned long>(FS_NODUMP_FL));

  int fd = ::open(file_.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(known_file_flags(fd), static_cast<unsigned long>(FS_NODUMP_FL));
  // Setting 0 clears all three bits, here through a descriptor opened only for writing.
  ASSERT_EQ(fchflags(fd, 0), 0);
  EXPECT_EQ(known_file_flags(fd), 0u);
  ::close(fd);
  // Bits outside the three (extents on ext4) are untouched.
  EXPECT_EQ(raw_bits(file_), before);
}

TEST_F(FileFlagsTest, ChflagsFollowsLinksAndTheLstatViewDoesNot) {
  ASSERT_EQ(::symlink("file", (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(set_flags_of(dir_ + "/link", FS_NODUMP_FL), 0);
  EXPECT_EQ(flags_of(file_, false), static_cast<unsigned long>(FS_NODUMP_FL));
  EXPECT_EQ(flags_of(dir_ + "/link", true), static_cast<unsigned long>(FS_NODUMP_FL));
  // O_NOFOLLOW makes the open of the link itself fail, so flags_of gives 0 although the target has
  // the nodump bit.
  EXPECT_EQ(flags_of(dir_ + "/link", false), 0u);
}

TEST_F(FileFlagsTest, DirectoriesKeepFlags) {
  std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(set_flags_of(sub, FS_NODUMP_FL), 0);
  EXPECT_EQ(flags_of(sub, false), static_cast<unsigned long>(FS_NODUMP_FL));
}

TEST_F(FileFlagsTest, OtherFileTypesAreNeitherOpenedNorChanged) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A FIFO without a writer would hang a blocking open.
  EXPECT_EQ(flags_of(fifo, true), 0u);
  errno = 0;
  // The FIFO does open, so the refusal comes from fchflags, as it does for the pipe below.
  EXPECT_EQ(set_flags_of(fifo, FS_NODUMP_FL), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);

  ASSERT_EQ(::symlink("nowhere", (dir_ + "/dangling").c_str()), 0);
  EXPECT_EQ(flags_of(dir_ + "/dangling", true), 0u);
  // Here the open fails first, because the link's target does not exist, so errno is ENOENT
  // instead of EOPNOTSUPP.
  EXPECT_EQ(set_flags_of(dir_ + "/dangling", FS_NODUMP_FL), -1);
  EXPECT_EQ(errno, ENOENT);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(known_file_flags(fds[0]), 0u);
  EXPECT_EQ(fchflags(fds[0], FS_NODUMP_FL), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(FileFlagsTest, ImmutableAndAppendOnlyAsRoot) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root";
  // The user and the system names reach the same bit, which reads back as
  // itself.
  struct bit_case {
    const char* text;
    int inode_bit;
  };
  const bit_case cases[] = {
      {"uchg", FS_IMMUTABLE_FL},
      {"schg", FS_IMMUTABLE_FL},
      {"uappnd", FS_APPEND_FL},
      {"sappnd", FS_APPEND_FL},
      {"schg,uappnd,nodump", FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL},
  };
  const int before = raw_bits(file_);
  for (const auto& c : cases) {
    std::string text = c.text;
    char* pointer = text.data();
    unsigned long given = 0;
    ASSERT_EQ(strtofflags(&pointer, &given, nullptr), 0) << c.text;
    ASSERT_EQ(set_flags_of(file_, given), 0) << std::strerror(errno);
    EXPECT_EQ(raw_bits(file_), before | c.inode_bit) << c.text;
    EXPECT_EQ(flags_of(file_, false), static_cast<unsigned long>(c.inode_bit)) << c.text;
    // Append-only alone still allows some opens for writing, so the check is limited to the
    // immutable bit. Even root is refused.
    if (c.inode_bit & FS_IMMUTABLE_FL) {
      // The kernel enforces it: no open for writing while it is set.
      EXPECT_LT(::open(file_.c_str(), O_WRONLY), 0);
      EXPECT_EQ(errno, EPERM);
    }
    // This works on an immutable file because set_flags_of opens it read-only. Each round has to
    // end this way, since the next one compares against the same starting bits.
    ASSERT_EQ(set_flags_of(file_, 0), 0);
    EXPECT_EQ(raw_bits(file_), before);
  }
}

TEST(FileFlagsWithoutAttributes, ReadAsZeroAndSettingIsNotSupported) {
  // procfs keeps no inode attributes.
  const char* path = "/proc/self/status";
  EXPECT_EQ(flags_of(path, true), 0u);
  errno = 0;
  EXPECT_EQ(set_flags_of(path, FS_NODUMP_FL), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  int fd = ::open(path, O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(known_file_flags(fd), 0u);
  // Even a request for no flags fails here: without attributes there is nothing to write to, and
  // the caller is told so.
  EXPECT_EQ(fchflags(fd, 0), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ::close(fd);
}

TEST(FileFlagsMissing, ReportsTheError) {
  test_support::temp_dir dir;
  errno = 0;
  EXPECT_EQ(set_flags_of(dir / "missing", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  // Any value that no call here would set will do; it must survive the failed read, which reports
  // no flags instead of an error.
  errno = 1234;
  EXPECT_EQ(known_file_flags(-1), 0u);
  EXPECT_EQ(errno, 1234) << "reading leaves errno alone";
  EXPECT_EQ(fchflags(-1, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// The status comes as fstat gives it, for a file and a directory, and the
// flags, where the status tells them, are those the inode holds.
TEST(StatusWithFlags, AgreesWithFstatAndTheInodesFlags) {
  test_support::temp_dir dir;
  const std::string file = dir.path() + "/f";
  test_support::write_file(file, "twelve bytes");
  for (const std::string& path : {file, dir.path()}) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    for (unsigned long wanted : {0ul, static_cast<unsigned long>(FS_NODUMP_FL)}) {
      const bool set = fchflags(fd, wanted) == 0;
      struct stat expected;
      ASSERT_EQ(fstat(fd, &expected), 0);
      struct stat status;
      flags_seen seen;
      seen.known = true;
      seen.flags = ~0ul;
      ASSERT_EQ(fstat_with_flags(fd, status, seen), 0) << path;
      EXPECT_EQ(status.st_dev, expected.st_dev);
      EXPECT_EQ(status.st_ino, expected.st_ino);
      EXPECT_EQ(status.st_mode, expected.st_mode);
      EXPECT_EQ(status.st_nlink, expected.st_nlink);
      EXPECT_EQ(status.st_uid, expected.st_uid);
      EXPECT_EQ(status.st_gid, expected.st_gid);
      EXPECT_EQ(status.st_size, expected.st_size);
      EXPECT_EQ(status.st_blocks, expected.st_blocks);
      EXPECT_EQ(status.st_mtim.tv_sec, expected.st_mtim.tv_sec);
      EXPECT_EQ(status.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
      EXPECT_EQ(status.st_ctim.tv_nsec, expected.st_ctim.tv_nsec);
      if (seen.known) {
        EXPECT_EQ(seen.flags, known_file_flags(fd)) << path;
        if (set) {
          EXPECT_EQ(seen.flags, wanted) << path;
        }
      } else {
        EXPECT_EQ(seen.flags, 0ul);
      }
    }
    (void)fchflags(fd, 0);
    close(fd);
  }
  struct stat status;
  flags_seen seen;
  errno = 0;
  EXPECT_EQ(fstat_with_flags(-1, status, seen), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
