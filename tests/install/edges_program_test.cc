// The installer at the edges, run as a whole program: sparse sources, a
// metadata log that fails or was prepared by someone else, targets that are
// the source, links over special files, and the names in messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::read_file;
using test_support::run_program;
using test_support::write_file;

class EdgesTest : public test_support::InstallProgramTest {};

// A file of size bytes with a few data bytes at the offsets given: holes
// everywhere else.
void make_sparse(const std::string& path, off_t size, const std::vector<off_t>& data_at) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (off_t at : data_at) ASSERT_EQ(pwrite(fd, "data", 4, at), 4);
  close(fd);
}

off_t allocated(const std::string& path) {
  return static_cast<off_t>(test_support::lstat_of(path).st_blocks) * 512;
}

constexpr off_t SPARSE_SIZE = off_t{64} << 20;  // 64 MiB, of which a few blocks hold data
constexpr off_t FEW_BLOCKS = off_t{1} << 20;

// Every copy keeps the holes: the kernel's, and the one through a buffer
// that digests (holes as zeros); the target has the source's size, also
// when the source ends in a hole.
TEST_F(EdgesTest, SparseSourceKeepsItsHoles) {
  make_sparse(at("sparse"), SPARSE_SIZE, {0, SPARSE_SIZE / 2});
  if (allocated(at("sparse")) > FEW_BLOCKS) GTEST_SKIP() << "no holes on this file system";
  const auto sum = run_program({"/usr/bin/sha256sum", at("sparse")});
  ASSERT_EQ(sum.status, 0);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-M", "log", "-h", "sha256"},
        std::vector<std::string>{"-S"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"sparse", "copy"});
    const auto run = install(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test_support::lstat_of(at("copy")).st_size, SPARSE_SIZE);
    EXPECT_LE(allocated(at("copy")), FEW_BLOCKS) << "holes filled in with " << options.size();
    const auto copied = run_program({"/usr/bin/sha256sum", at("copy")});
    EXPECT_EQ(copied.out.substr(0, 64), sum.out.substr(0, 64));
  }
  EXPECT_THAT(read_file(at("log")), testing::HasSubstr("sha256=" + sum.out.substr(0, 64)));
}

// The log on a full file system (a 1 MiB tmpfs in a private mount
// namespace): the write fails, the run says so naming the log and ends
// with 71; the installed file stays.
TEST_F(EdgesTest, LogWriteThatFailsIsReportedAndTheFileStays) {
  write_file(at("src"), "contents\n");
  const std::string full = at("full");
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 77\n"
      ": > \"$1/log\"\n"
      "head -c 2097152 /dev/zero > \"$1/fill\" 2>/dev/null\n"
      "\"$2\" -M \"$1/log\" src tgt\n";
  test_support::run_options options;
  options.cwd = dir_.path();
  const auto run = run_program(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", full, INSTALL_BINARY}, options);
  if (run.status == 77 || run.status == 1) GTEST_SKIP() << "no private mount here: " << run.err;
  EXPECT_EQ(run.status, 71) << run.err;
  EXPECT_EQ(run.err, "install: " + full + "/log: No space left on device\n");
  EXPECT_EQ(read_file(at("tgt")), "contents\n");
}

// A process of another user that may read the log holds a read lock on it:
// the entry waits a bounded time, then the run ends with a clear message.
TEST_F(EdgesTest, LockHeldByAnotherProcessIsWaitedForABoundedTime) {
  write_file(at("src"), "contents\n");
  write_file(at("log"), "", 0644);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Opened first: nobody may not enter the test's directory.
    const int fd = open(at("log").c_str(), O_RDONLY);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(3);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not lock the log";
  close(ready[0]);
  const auto run = install({"-M", "log", "src", "tgt"});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(run.status, 71);
  EXPECT_EQ(run.err, "install: can't lock log: held by another process for 10 seconds\n");
  EXPECT_EQ(read_file(at("tgt")), "contents\n");
  EXPECT_EQ(read_file(at("log")), "");
}

// A log the installing user did not make is not appended to: a symbolic
// link planted under its name, a file with a second name, another user's
// file.  Nothing is installed, and the file behind it is unchanged.
TEST_F(EdgesTest, LogPreparedBySomeoneElseIsRefused) {
  write_file(at("src"), "contents\n");
  write_file(at("secret"), "secret\n", 0600);
  ASSERT_EQ(symlink("secret", at("planted").c_str()), 0);
  ASSERT_EQ(link(at("secret").c_str(), at("second").c_str()), 0);
  struct refused_case {
    const char* log;
    const char* error;
  };
  std::vector<refused_case> cases = {
      {"planted", "Too many levels of symbolic links"},
      {"second", "File belongs to another user or has other links"},
  };
  if (geteuid() == 0) {
    write_file(at("theirs"), "", 0666);
    ASSERT_EQ(chown(at("theirs").c_str(), 65534, 65534), 0);
    cases.push_back({"theirs", "File belongs to another user or has other links"});
  }
  for (const refused_case& c : cases) {
    const auto run = install({"-M", c.log, "src", "tgt"});
    EXPECT_EQ(run.status, 71) << c.log;
    EXPECT_EQ(run.err, std::string("install: ") + c.log + ": " + c.error + "\n");
    EXPECT_FALSE(test_support::path_exists(at("tgt"))) << c.log;
  }
  EXPECT_EQ(read_file(at("secret")), "secret\n");
}

// Texts of -o, -g, -T and -f with spaces or a newline: one object, one line.
TEST_F(EdgesTest, LogValuesAreEncoded) {
  write_file(at("src"), "contents\n");
  const auto run = install({"-U", "-M", "log", "-o", "a b", "-g", "g\n./x type=file mode=04755",
                            "-T", "t u", "-f", "nodump uchg", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(at("log")),
            "./tgt type=file uname=a\\040b gname=g\\012./x\\040type=file\\040mode=04755 "
            "mode=0755 size=9 flags=nodump\\040uchg tags=t\\040u\n");
}

}  // namespace
