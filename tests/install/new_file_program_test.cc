// The new file's life, run as a whole program: unnamed until it takes the
// target's name, a named temporary file where the file system has no
// unnamed ones, the kernel's copy and its fall-backs, and the digest made
// beside the copy of a large file.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::leftover_temporaries;
using test_support::permission_bits;
using test_support::random_bytes;
using test_support::read_file;
using test_support::run_program;
using test_support::split_lines;
using test_support::write_file;
using ::testing::IsEmpty;

// The trace lines that name a temporary "INS@" file.
std::vector<std::string> temporary_name_lines(const std::string& trace) {
  std::vector<std::string> found;
  for (const auto& line : split_lines(trace))
    if (line.find("INS@") != std::string::npos) found.push_back(line);
  return found;
}

class NewFileTest : public test_support::InstallProgramTest {
 protected:
  bool have_strace() const { return access("/usr/bin/strace", X_OK) == 0; }
};

// A new target is the unnamed file linked under its name: no temporary
// name ever exists.  An existing one is replaced by the unnamed file linked
// under a temporary name and renamed over it, the only calls that name it.
TEST_F(NewFileTest, UnnamedUntilItTakesTheTargetsName) {
  if (!have_strace()) GTEST_SKIP() << "strace not installed";
  write_file(at("s"), "contents");
  auto result = install_traced("%file", {"s", "new"});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string trace = read_file(at("trace"));
  EXPECT_NE(trace.find("O_TMPFILE"), std::string::npos) << trace;
  EXPECT_THAT(temporary_name_lines(trace), IsEmpty());
  EXPECT_EQ(read_file(at("new")), "contents");

  write_file(at("old"), "old contents");
  result = install_traced("%file", {"s", "old"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto lines = temporary_name_lines(read_file(at("trace")));
  ASSERT_EQ(lines.size(), 2u) << read_file(at("trace"));
  EXPECT_NE(lines[0].find("link"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("rename"), std::string::npos) << lines[1];
  EXPECT_EQ(read_file(at("old")), "contents");
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Where the file system refuses unnamed files, a named temporary file beside
// the target takes the new contents and is renamed onto it; the result is
// the same.
TEST_F(NewFileTest, NamedTemporaryFileWhereUnnamedOnesAreRefused) {
  write_file(at("s"), "contents");
  write_file(at("old"), "old contents");
  const std::vector<std::string> env{"LD_PRELOAD=" REFUSE_TMPFILE_SHIM,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"};
  for (const char* target : {"new", "old"}) {
    auto result = install({"-m", "0640", "s", target}, env);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_file(at(target)), "contents") << target;
    EXPECT_EQ(permission_bits(at(target)), 0640u) << target;
  }
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Without a digest the kernel copies; with one the bytes pass through the
// installer, which digests what it writes.
TEST_F(NewFileTest, KernelCopiesWhenNoDigestIsWanted) {
  if (!have_strace()) GTEST_SKIP() << "strace not installed";
  write_file(at("s"), random_bytes(3 * 1024 * 1024 + 5, 1));
  auto result = install_traced("copy_file_range,read,write", {"s", "t1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(read_file(at("trace")).find("copy_file_range("), std::string::npos);
  EXPECT_EQ(read_file(at("t1")), read_file(at("s")));

  result = install_traced("copy_file_range", {"-M", "log", "-h", "sha256", "s", "t2"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("trace")).find("copy_file_range("), std::string::npos);
  EXPECT_EQ(read_file(at("t2")), read_file(at("s")));
}

// Where the kernel refuses (a source on another file system) or copies
// nothing (a file in /proc, whose size reads 0), the installer copies
// through its own buffer.
TEST_F(NewFileTest, CopiesItselfWhereTheKernelWillNot) {
  const std::string version = read_file("/proc/version");
  auto result = install({"-m", "0644", "/proc/version", "from-proc"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("from-proc")), version);

  test_support::temp_dir elsewhere_parent;
  struct stat shm_status {
  }, here_status{};
  if (stat("/dev/shm", &shm_status) != 0 || stat(dir_.path().c_str(), &here_status) != 0 ||
      shm_status.st_dev == here_status.st_dev)
    GTEST_SKIP() << "no /dev/shm on another file system";
  char name[] = "/dev/shm/di-test.XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string contents = random_bytes(200000, 2);
  write_file(name, contents);
  result = install({name, "from-shm"});
  unlink(name);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("from-shm")), contents);
}

// The digest of a file larger than one buffer is made on a second thread
// beside the copy; of a small one, in the copy's own loop.  Both must be
// the digest of what was written.
TEST_F(NewFileTest, DigestOfLargeAndSmallFilesIsOfTheCopy) {
  struct digest_case {
    const char* name;
    const char* program;
  };
  for (std::size_t size : {std::size_t{100}, std::size_t{9 * 1024 * 1024 + 3}}) {
    write_file(at("s"), random_bytes(size, static_cast<unsigned>(size)));
    for (digest_case digest :
         {digest_case{"md5", "/usr/bin/md5sum"}, digest_case{"sha1", "/usr/bin/sha1sum"},
          digest_case{"sha256", "/usr/bin/sha256sum"},
          digest_case{"sha512", "/usr/bin/sha512sum"}}) {
      unlink(at("log").c_str());
      auto result = install({"-M", "log", "-h", digest.name, "s", "t"});
      ASSERT_EQ(result.status, 0) << result.err;
      std::string expected = run_program({digest.program, at("t")}).out;
      expected = expected.substr(0, expected.find(' '));
      EXPECT_EQ(read_file(at("log")), "./t type=file mode=0755 size=" + std::to_string(size) + " " +
                                          digest.name + "=" + expected + "\n")
          << digest.name << " " << size;
      EXPECT_EQ(read_file(at("t")), read_file(at("s")));
    }
  }
}

// On a file system that shares extents (btrfs here, in a private mount
// namespace on a file-backed loop device), the kernel's copy shares the
// source's extents instead of writing new ones.
TEST_F(NewFileTest, KernelCopySharesExtentsWhereTheFileSystemCan) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root to mount";
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/filefrag"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " not installed";
  }
  if (access("/usr/sbin/mkfs.btrfs", X_OK) != 0 && access("/sbin/mkfs.btrfs", X_OK) != 0)
    GTEST_SKIP() << "mkfs.btrfs (btrfs-progs) not installed";
  const std::string script =
      "set -e; truncate -s 128M \"$1/image\"; mkfs.btrfs -q \"$1/image\"; mkdir \"$1/mnt\"; "
      "mount -o loop \"$1/image\" \"$1/mnt\" || exit 77; "
      "head -c 8388608 /dev/urandom > \"$1/mnt/s\"; sync; "
      "\"$2\" -m 0644 \"$1/mnt/s\" \"$1/mnt/t\"; cmp \"$1/mnt/s\" \"$1/mnt/t\"; "
      "filefrag -v \"$1/mnt/t\"";
  auto result = run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                             "-c", script, "sh", dir_.path(), INSTALL_BINARY});
  if (result.status == 77) GTEST_SKIP() << "loop mounts refused here: " << result.err;
  ASSERT_EQ(result.status, 0) << result.err << result.out;
  EXPECT_NE(result.out.find("shared"), std::string::npos) << result.out;
}

}  // namespace
