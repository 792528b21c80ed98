// Directory mode on the built program: the walk's corner cases and the
// attribute warnings, beside the main paths covered with the other
// whole-program tests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

using test_support::permission_bits;
using test_support::read_file;

class DirectoryWalk : public test_support::InstallProgramTest {
 private:
  test_support::scoped_umask known_umask_{022};
};

struct walk_case {
  const char* name;
  const char* operand;
  const char* existing;  // a directory made before the run, or nullptr
  const char* made;      // the verbose lines expected
};

// A doubled slash gives a prefix ending in '/', a trailing slash a last
// prefix with it: both name directories that exist by then, so only the
// real new names are reported.
const walk_case WALKS[] = {
    {"Plain", "a/b/c", nullptr, "install: mkdir a\ninstall: mkdir a/b\ninstall: mkdir a/b/c\n"},
    {"DoubledSlash", "a//b", nullptr, "install: mkdir a\ninstall: mkdir a//b\n"},
    {"TrailingSlash", "a/b/", nullptr, "install: mkdir a\ninstall: mkdir a/b\n"},
    {"ExistingPrefix", "a/b/c", "a", "install: mkdir a/b\ninstall: mkdir a/b/c\n"},
    {"ExistingWhole", "a/b", "a/b", ""},
};

class DirectoryWalkTable : public DirectoryWalk, public testing::WithParamInterface<walk_case> {};

TEST_P(DirectoryWalkTable, ReportsOnlyWhatItMakesAndLogsTheOperand) {
  const walk_case& c = GetParam();
  if (c.existing != nullptr) {
    ASSERT_EQ(install({"-d", c.existing}).status, 0);
    ASSERT_EQ(chmod(at(c.existing).c_str(), 0700), 0);
  }
  auto result = install({"-d", "-v", "-M", "log", "-m", "750", c.operand});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, c.made);
  EXPECT_EQ(result.err, "");
  // An existing operand is still given the mode.
  EXPECT_EQ(permission_bits(at(c.operand)), 0750u);
  EXPECT_EQ(read_file(at("log")), "./" + std::string(c.operand) + " type=dir mode=0750\n");
}

INSTANTIATE_TEST_SUITE_P(Walks, DirectoryWalkTable, testing::ValuesIn(WALKS),
                         test_support::case_name());

// A dangling symbolic link: stat finds nothing, mkdir finds the name taken,
// and the second stat reports why.
TEST_F(DirectoryWalk, DanglingLinkEndsWithTheSecondStat) {
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  auto result = install({"-d", "-v", "dangling/x"});
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "install: stat dangling: No such file or directory\n");
  EXPECT_FALSE(test_support::path_exists(at("nowhere")));
}

// The root alone is the whole path; -U keeps the run from touching it.
TEST_F(DirectoryWalk, RootOperandIsVisitedAsAWhole) {
  auto result = install({"-d", "-v", "-U", "-M", "log", "/"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(at("log")), ". type=dir mode=0755\n");
}

// Runs the program as nobody when the tests run as root (so that a mode
// change can be refused), in a work directory that user may write.
class AsAnotherUser : public DirectoryWalk {
 protected:
  void SetUp() override {
    DirectoryWalk::SetUp();
    if (!test_support::running_as_root()) GTEST_SKIP() << "needs root to run as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv not installed";
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("work").c_str(), 0755), 0);
    ASSERT_EQ(chmod(at("work").c_str(), 0777), 0);
    // The build tree may not be open to that user.
    test_support::program_copy(dir_, INSTALL_BINARY, "install");
  }
  test_support::run_result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", at("install")};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::run_options options;
    options.cwd = at("work");
    return test_support::run_program(argv, options);
  }
};

// A mode that cannot be set only warns; the log entry is still written.
TEST_F(AsAnotherUser, ChmodFailureWarnsAndGoesOn) {
  ASSERT_EQ(mkdir(at("owned").c_str(), 0755), 0);  // root's
  auto result = run({"-d", "-M", "log", "-m", "700", at("owned")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "install: chmod 700 " + at("owned") + ": Operation not permitted\n");
  EXPECT_EQ(permission_bits(at("owned")), 0755u);
  EXPECT_EQ(read_file(at("work/log")), "." + at("owned") + " type=dir mode=0700\n");
}

// Its owner may change the mode of a directory it cannot read.
TEST_F(AsAnotherUser, UnreadableOwnDirectoryStillGetsItsMode) {
  auto result = run({"-d", "-m", "300", "x"});
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_EQ(permission_bits(at("work/x")), 0300u);
  result = run({"-d", "-m", "755", "x"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(permission_bits(at("work/x")), 0755u);
}

}  // namespace
