// Directory mode (-d), run as a whole program: the walk over every prefix,
// its messages, and the attributes only the last directory gets.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::path_exists;
using test_support::permission_bits;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::running_as_root;
using test_support::stat_of;
using test_support::write_file;

// A known umask for the program, which inherits it.
class DirectoryModeTest : public test_support::InstallProgramTest {
 private:
  test_support::scoped_umask known_umask_{027};
};

TEST_F(DirectoryModeTest, CreatesEveryPrefixInOrderAndSetsTheLastOne) {
  auto result = install({"-d", "-v", "-m", "700", "a/b/c"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: mkdir a\ninstall: mkdir a/b\ninstall: mkdir a/b/c\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(permission_bits(at("a")), 0750u);  // 0755 reduced by the umask
  EXPECT_EQ(permission_bits(at("a/b")), 0750u);
  EXPECT_EQ(permission_bits(at("a/b/c")), 0700u);  // -m is not reduced

  // Existing directories: no mkdir line, the mode is still applied; the
  // default mode is 0755.
  result = install({"-d", "-v", "a/b", "a/b/c/d/"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: mkdir a/b/c/d\n");
  EXPECT_EQ(permission_bits(at("a/b")), 0755u);
  EXPECT_EQ(permission_bits(at("a/b/c/d")), 0755u);
  EXPECT_EQ(permission_bits(at("a/b/c")), 0700u);
}

TEST_F(DirectoryModeTest, AbsolutePathAndSymbolicLinkToADirectory) {
  ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink("real", at("link").c_str()), 0);
  auto result = install({"-d", "-v", at("link/x/y")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "install: mkdir " + at("link/x") + "\ninstall: mkdir " + at("link/x/y") + "\n");
  EXPECT_TRUE(S_ISDIR(stat_of(at("real/x/y")).st_mode));
}

struct directory_failure {
  const char* name;
  std::vector<std::string> operands;
  std::string expected_err;
};

// gtest names the case in failure reports instead of dumping its bytes.
// Run where "file" is a regular file, "through" a symbolic link to a name
// under it and "loop" a symbolic link to itself.
const directory_failure DIRECTORY_FAILURES[] = {
    {"file_in_the_path", {"file/b"}, "install: file exists but is not a directory\n"},
    {"file_as_operand", {"file"}, "install: file exists but is not a directory\n"},
    {"empty_operand", {""}, "install: mkdir : No such file or directory\n"},
    {"trailing_slash", {"file/"}, "install: file exists but is not a directory\n"},
    {"stat_not_a_directory", {"through/x"}, "install: stat through: Not a directory\n"},
    {"stat_loop", {"loop/x"}, "install: stat loop: Too many levels of symbolic links\n"},
    // The first two operands are done before the third fails.
    {"third_operand_fails",
     {"one", "two", "file/x"},
     "install: file exists but is not a directory\n"},
};

class DirectoryFailureTest : public DirectoryModeTest,
                             public ::testing::WithParamInterface<directory_failure> {};

TEST_P(DirectoryFailureTest, EndsWithStatus71) {
  write_file(at("file"), "x");
  ASSERT_EQ(symlink("file/sub", at("through").c_str()), 0);
  ASSERT_EQ(symlink("loop", at("loop").c_str()), 0);
  const auto& failure = GetParam();
  std::vector<std::string> args{"-d"};
  args.insert(args.end(), failure.operands.begin(), failure.operands.end());
  auto result = install(args);
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.err, failure.expected_err);
  if (failure.operands.size() == 3) {
    EXPECT_TRUE(S_ISDIR(stat_of(at("one")).st_mode));
    EXPECT_TRUE(S_ISDIR(stat_of(at("two")).st_mode));
  }
  EXPECT_TRUE(S_ISREG(stat_of(at("file")).st_mode));
}

INSTANTIATE_TEST_SUITE_P(Table, DirectoryFailureTest, ::testing::ValuesIn(DIRECTORY_FAILURES),
                         test_support::case_name());

TEST_F(DirectoryModeTest, MkdirFailureNamesThePrefix) {
  std::vector<std::string> argv = test_support::unprivileged_install(dir_);
  if (argv.empty()) GTEST_SKIP() << "setpriv not installed";
  std::string work = test_support::unprivileged_work_directory(dir_);
  ASSERT_EQ(mkdir((work + "/locked").c_str(), 0555), 0);
  ASSERT_EQ(chmod((work + "/locked").c_str(), 0555), 0);  // searchable, not writable
  auto result = test_support::run_unprivileged(argv, work, {"-d", "locked/a/b"});
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.err, "install: mkdir locked/a: Permission denied\n");
  EXPECT_FALSE(path_exists(work + "/locked/a"));
}

// Someone who may write the directory swaps a directory this run has just
// made for a symbolic link to a directory elsewhere, before the next step.
// The link is never followed: the directory elsewhere gets no owner, mode or
// new directories, and the run ends naming what changed under it.
struct swapped_directory {
  const char* name;
  const char* operand;
  const char* swapped;  // the component swapped right after its mkdir
  std::vector<std::string> options;
};

const swapped_directory SWAPPED_DIRECTORIES[] = {
    {"LastComponent", "newdir", "newdir", {"-m", "0777"}},
    {"MiddleComponent", "a/b/c", "a", {}},
};

class SwappedDirectoryTest : public DirectoryModeTest,
                             public ::testing::WithParamInterface<swapped_directory> {};

TEST_P(SwappedDirectoryTest, IsNotFollowed) {
  const swapped_directory& c = GetParam();
  ASSERT_EQ(mkdir(at("elsewhere").c_str(), 0700), 0);
  std::vector<std::string> args{"-d"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  if (running_as_root()) args.insert(args.end(), {"-o", "65534"});
  args.push_back(c.operand);
  auto result = test_support::run_install(
      dir_.path(), args,
      {"LD_PRELOAD=" SWAP_AFTER_MKDIR_SHIM, std::string("SWAP_AFTER_MKDIR=") + c.swapped,
       "SWAP_LINK_TO=" + at("elsewhere"), "ASAN_OPTIONS=verify_asan_link_order=0"});
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.err, std::string("install: ") + c.swapped + ": Not a directory\n");
  ASSERT_TRUE(S_ISLNK(test_support::lstat_of(at(c.swapped)).st_mode)) << "the swap did not happen";
  const auto elsewhere = stat_of(at("elsewhere"));
  EXPECT_EQ(elsewhere.st_mode & 07777, 0700u);
  EXPECT_EQ(elsewhere.st_uid, geteuid());
  EXPECT_THAT(test_support::list_directory(at("elsewhere")), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, SwappedDirectoryTest, ::testing::ValuesIn(SWAPPED_DIRECTORIES),
                         test_support::case_name());

// -U: no chown, no chmod (a new directory keeps 0755 less the umask), but
// the log records the settings.
TEST_F(DirectoryModeTest, UnprivilegedLeavesAttributesAndLogsThem) {
  auto result = install({"-d", "-U", "-M", "log", "-m", "700", "-o", "no-such-user-x", "-g",
                         "no-such-group-x", "x/y"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(permission_bits(at("x/y")), 0750u);
  EXPECT_EQ(stat_of(at("x/y")).st_uid, geteuid());
  EXPECT_EQ(read_file(at("log")),
            "./x/y type=dir uname=no-such-user-x gname=no-such-group-x mode=0700\n");
}

TEST_F(DirectoryModeTest, OwnerAndGroupGoToTheLastDirectoryOnly) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give directories away";
  auto result = install({"-d", "-o", "65534", "-g", "65534", "p/q"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_of(at("p/q")).st_uid, 65534u);
  EXPECT_EQ(stat_of(at("p/q")).st_gid, 65534u);
  EXPECT_EQ(stat_of(at("p")).st_uid, 0u);
}

// A group change that is not permitted only warns, with the unsigned form
// of an unset uid; the log entry is still written.
TEST_F(DirectoryModeTest, ChownFailureWarnsAndGoesOn) {
  std::vector<std::string> argv = test_support::unprivileged_install(dir_);
  if (argv.empty()) GTEST_SKIP() << "setpriv not installed";
  std::string work = test_support::unprivileged_work_directory(dir_);
  auto result = test_support::run_unprivileged(argv, work,
                                               {"-d", "-M", "log", "-g", "0", "-m", "711", "made"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "install: chown 4294967295:0 made: Operation not permitted\n");
  EXPECT_EQ(permission_bits(work + "/made"), 0711u);
  EXPECT_EQ(read_file(work + "/log"), "./made type=dir gname=0 mode=0711\n");
}

}  // namespace
