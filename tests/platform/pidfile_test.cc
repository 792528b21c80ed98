// Locked pidfiles: contents, the lock against a second holder, and removal
// that touches only the file this handle created and locked.
#include "platform/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/eftype.h"
#include "support/own_process.h"
#include "support/test_support.h"

namespace {

using test_support::path_exists;
using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;

// The descriptor of this process that is open on `path`, or -1.
int descriptor_of(const std::string& path) {
  for (int fd : test_support::open_descriptors()) {
    char target[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, static_cast<size_t>(length)) == path) return fd;
  }
  return -1;
}

std::string own_pid_line() {
  return std::to_string(getpid()) + "\n";
}

TEST(PidfileTest, CreatesEmptyFileThenWritesId) {
  temp_dir dir;
  std::string path = dir / "a.pid";
  mode_t old_umask = umask(022);
  pidfh* handle = pidfile_open(path.c_str(), 0600, nullptr);
  umask(old_umask);
  ASSERT_NE(handle, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(pidfile_write(handle), 0);
  EXPECT_EQ(read_file(path), own_pid_line());
  EXPECT_EQ(pidfile_write(handle), 0);  // replaces, does not append
  EXPECT_EQ(read_file(path), own_pid_line());
  int fd = descriptor_of(path);
  ASSERT_GE(fd, 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(pidfile_remove(handle), 0);
  EXPECT_FALSE(path_exists(path));
}

TEST(PidfileTest, SecondOpenFailsWithHolderIdAndKeepsContents) {
  temp_dir dir;
  std::string path = dir / "held.pid";
  pidfh* first = pidfile_open(path.c_str(), 0600, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(pidfile_write(first), 0);
  // flock belongs to the open file description, so a second open in this
  // very process meets the lock as another process would.
  pid_t other = -1;
  errno = 0;
  EXPECT_EQ(pidfile_open(path.c_str(), 0600, &other), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(other, getpid());
  EXPECT_EQ(read_file(path), own_pid_line());
  EXPECT_EQ(pidfile_remove(first), 0);

  // Released: the next one gets it.
  pidfh* again = pidfile_open(path.c_str(), 0600, &other);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(pidfile_remove(again), 0);
}

TEST(PidfileTest, TruncateEmptiesTheFileForTheNextId) {
  temp_dir dir;
  std::string path = dir / "child.pid";
  pidfh* handle = pidfile_open(path.c_str(), 0600, nullptr);
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(pidfile_write(handle), 0);
  EXPECT_EQ(pidfile_truncate(handle), 0);
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(lseek(descriptor_of(path), 0, SEEK_CUR), 0);
  // Still ours: a second open meets the lock.
  errno = 0;
  EXPECT_EQ(pidfile_open(path.c_str(), 0600, nullptr), nullptr);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(pidfile_write(handle), 0);
  EXPECT_EQ(read_file(path), own_pid_line());
  EXPECT_EQ(pidfile_remove(handle), 0);
}

TEST(PidfileTest, UnlockedStaleFileIsTakenOver) {
  temp_dir dir;
  std::string path = dir / "stale.pid";
  write_file(path, "99999999\n", 0600);
  pidfh* handle = pidfile_open(path.c_str(), 0600, nullptr);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(read_file(path), "") << "the old id shows until ours is written";
  ASSERT_EQ(pidfile_write(handle), 0);
  EXPECT_EQ(read_file(path), own_pid_line());
  EXPECT_EQ(pidfile_remove(handle), 0);
}

TEST(PidfileTest, RemoveLeavesAFileThatReplacedOurs) {
  temp_dir dir;
  std::string path = dir / "moved.pid";
  pidfh* handle = pidfile_open(path.c_str(), 0600, nullptr);
  ASSERT_NE(handle, nullptr);
  write_file(dir / "other", "someone else\n");
  ASSERT_EQ(rename((dir / "other").c_str(), path.c_str()), 0);
  EXPECT_EQ(pidfile_remove(handle), 0);
  EXPECT_EQ(read_file(path), "someone else\n");
}

TEST(PidfileTest, RelativePathRemovedAfterChangingDirectory) {
  temp_dir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  pidfh* handle = pidfile_open("rel.pid", 0600, nullptr);
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(pidfile_remove(handle), 0);
  EXPECT_FALSE(path_exists(dir / "rel.pid"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(PidfileTest, RefusedPaths) {
  temp_dir dir;
  write_file(dir / "target", "precious\n");
  ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link.pid").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0755), 0);
  struct test_case {
    std::string path;
    int error;
  };
  const test_case cases[] = {
      {dir / "link.pid", ELOOP},  // a planted link is not followed
      {dir / "missing/x.pid", ENOENT},
      {dir / "subdir", EISDIR},
      {dir / "subdir/", EISDIR},
  };
  for (const test_case& c : cases) {
    errno = 0;
    EXPECT_EQ(pidfile_open(c.path.c_str(), 0600, nullptr), nullptr) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
  }
  EXPECT_EQ(read_file(dir / "target"), "precious\n");
}

// A file someone else prepared is not used, and stays as it was: another
// user's (who could rewrite the id or hold the lock), or one with a second
// name (a hard link to a file elsewhere).
TEST(PidfileTest, FilesThatAreNotOursAloneAreRefusedAndLeftAlone) {
  temp_dir dir;
  struct test_case {
    const char* what;
    bool needs_root;
    void (*prepare)(const std::string& path);
  };
  const test_case cases[] = {
      {"another user's", true,
       [](const std::string& path) { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); }},
      {"a second link", false,
       [](const std::string& path) { ASSERT_EQ(link(path.c_str(), (path + ".2").c_str()), 0); }},
  };
  for (const test_case& c : cases) {
    if (c.needs_root && !test_support::running_as_root()) continue;
    const std::string path = dir / (std::string(c.what) + ".pid");
    write_file(path, "4242\n", 0666);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    c.prepare(path);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    errno = 0;
    EXPECT_EQ(pidfile_open(path.c_str(), 0600, nullptr), nullptr) << c.what;
    EXPECT_EQ(errno, ENOTOURS) << c.what;
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
    EXPECT_EQ(after.st_mode, before.st_mode) << c.what;
    EXPECT_EQ(read_file(path), "4242\n") << c.what;
  }
}

TEST(PidfileTest, NullHandleIsAccepted) {
  EXPECT_EQ(pidfile_write(nullptr), 0);
  EXPECT_EQ(pidfile_truncate(nullptr), 0);  // no child pidfile: nothing happens
  EXPECT_EQ(pidfile_remove(nullptr), 0);
}

}  // namespace
