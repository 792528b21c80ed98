// The installer's command line and dispatch, run as a whole program: every
// fatal message that start-up can give, and what each leaves behind.
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"
#include "support/usage_text.h"

namespace {

using test_support::list_directory;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::run_install;
using test_support::temp_dir;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The usage text as the program prints it: refusals that show it end with it.
const std::string& usage() {
  return test_support::printed_install_usage();
}

// Every start-up failure, run in a directory holding the files a and b, the
// directory dir, the fifo fifo, the hard link a.same of a and the symbolic
// link dirlink to dir.  The whole standard error is compared; with
// usage_follows the usage text comes right after the message.
struct startup_failure {
  const char* name;
  std::vector<std::string> args;
  std::string expected_err;
  int expected_status;
  bool usage_follows;
};

// gtest names the case in failure reports instead of dumping its bytes.
const startup_failure STARTUP_FAILURES[] = {
    {"bad_link_letter", {"-l", "sx", "a", "c"}, "install: x: invalid link type\n", 1, false},
    {"bad_mode", {"-m", "u+q", "a", "c"}, "install: invalid file mode: u+q\n", 64, false},
    {"dir_with_strip",
     {"-d", "-s", "c"},
     "install: -d and -s may not be specified together\n",
     64,
     true},
    {"no_operands", {}, "", 64, true},
    {"one_operand", {"a"}, "", 64, true},
    {"one_operand_after_options", {"-m", "644", "-C", "a"}, "", 64, true},
    {"digest_case_matters", {"-h", "MD5", "a", "c"}, "install: unknown digest `MD5'\n", 64, true},
    {"digest_without_log", {"-h", "sha3", "a", "c"}, "install: unknown digest `sha3'\n", 64, true},
    {"unknown_group",
     {"-g", "no-such-group-x", "a", "c"},
     "install: unknown group no-such-group-x\n",
     1,
     false},
    {"group_with_letters", {"-g", "12ab", "a", "c"}, "install: unknown group 12ab\n", 1, false},
    {"group_before_owner",
     {"-o", "no-such-user-x", "-g", "no-such-group-x", "a", "c"},
     "install: unknown group no-such-group-x\n",
     1,
     false},
    {"unknown_user",
     {"-o", "no-such-user-x", "a", "c"},
     "install: unknown user no-such-user-x\n",
     1,
     false},
    {"user_number_too_big",
     {"-o", "99999999999999999999", "a", "c"},
     "install: unknown user 99999999999999999999\n",
     1,
     false},
    // An empty name is no user or group, not id 0.
    {"empty_group", {"-g", "", "a", "c"}, "install: unknown group \n", 1, false},
    {"empty_owner", {"-o", "", "a", "c"}, "install: unknown user \n", 1, false},
    {"bad_flag", {"-f", "nosuchflag", "a", "c"}, "install: nosuchflag: invalid flag\n", 64, false},
    {"bad_flag_in_dir_mode",
     {"-d", "-f", "nosuchflag", "c"},
     "install: nosuchflag: invalid flag\n",
     64,
     false},
    {"several_sources_missing_directory",
     {"a", "b", "c"},
     "install: target directory `c' does not exist\n",
     64,
     true},
    {"several_sources_file_target",
     {"a", "dir", "b"},
     "install: target `b' is not a directory\n",
     64,
     true},
    {"several_sources_symlink_target",
     {"-l", "s", "a", "b", "dirlink"},
     "install: dirlink: Not a directory\n",
     73,
     false},
    {"missing_source_existing_target",
     {"missing", "b"},
     "install: missing: No such file or directory\n",
     71,
     false},
    {"missing_source_new_target",
     {"missing", "c"},
     "install: missing: No such file or directory\n",
     71,
     false},
    {"target_is_fifo",
     {"a", "fifo"},
     "install: fifo: Inappropriate file type or format\n",
     73,
     false},
    {"same_file", {"a", "a"}, "install: a and a are the same file\n", 64, false},
    {"hard_link_is_same_file",
     {"a", "a.same"},
     "install: a and a.same are the same file\n",
     64,
     false},
    {"source_not_regular",
     {"dir", "c"},
     "install: dir: Inappropriate file type or format\n",
     71,
     false},
    {"dev_null_into_directory",
     {"/dev/null", "dir"},
     "install: /dev/null: Inappropriate file type or format\n",
     71,
     false},
    {"empty_target", {"a", ""}, "install: destination cannot be an empty string\n", 64, false},
};

class StartupFailureTest : public test_support::InstallProgramTest,
                           public ::testing::WithParamInterface<startup_failure> {
 protected:
  void SetUp() override {
    write_file(dir_ / "a", "alpha\n");
    write_file(dir_ / "b", "beta\n");
    ASSERT_EQ(mkdir((dir_ / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(link((dir_ / "a").c_str(), (dir_ / "a.same").c_str()), 0);
    ASSERT_EQ(symlink("dir", (dir_ / "dirlink").c_str()), 0);
  }
};

TEST_P(StartupFailureTest, EndsWithItsMessageAndStatusAndInstallsNothing) {
  const startup_failure& failure = GetParam();
  auto before = list_directory(dir_.path());
  auto result = install(failure.args);
  EXPECT_EQ(result.status, failure.expected_status);
  if (failure.usage_follows) {
    // The usage text ends the output, right after the message.
    EXPECT_EQ(result.err, failure.expected_err + usage());
  } else {
    EXPECT_EQ(result.err, failure.expected_err);
  }
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(list_directory(dir_.path()), before);
  EXPECT_EQ(list_directory(dir_ / "dir"), std::vector<std::string>{});
  EXPECT_EQ(test_support::read_file(dir_ / "b"), "beta\n");
}

INSTANTIATE_TEST_SUITE_P(Table, StartupFailureTest, ::testing::ValuesIn(STARTUP_FAILURES),
                         test_support::case_name());

// The installer run in a directory that holds the file a.
class InstallOptions : public test_support::InstallProgramTest {
 protected:
  void SetUp() override { write_file(at("a"), "x"); }
};

// Options getopt refuses: its own line, naming the program as every other
// message does (not the path it was started by), then the usage text.
TEST_F(InstallOptions, UnknownOptionAndMissingArgumentShowUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-X", "a", "b"}, "install: invalid option -- 'X'\n"},
      {{"-m"}, "install: option requires an argument -- 'm'\n"},
  };
  for (const auto& [args, diagnostic] : cases) {
    auto result = install(args);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.err, diagnostic + usage());
    EXPECT_FALSE(test_support::path_exists(at("b")));
  }
}

// GNU's -D ("make the leading directories") is no destination root without
// a log: install -Dm600 secret dest/secret is refused, not installed with
// the default mode 0755 and the letters m600 taken as -D's argument.
TEST_F(InstallOptions, DestinationRootWithoutALogIsRefused) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-Dm600", "a", "secret"},
        std::vector<std::string>{"-D", "stage", "a", "secret"}}) {
    auto result = install(args);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.err, std::string("install: -D DESTDIR has effect only with -M log\n"
                                      "install: to make the leading directories, run "
                                      "`install -d DIR' first\n") +
                              usage());
    EXPECT_FALSE(test_support::path_exists(at("secret")));
  }
  auto result = install({"-M", "log", "-D", dir_.path(), "a", "secret"});
  EXPECT_EQ(result.status, 0) << result.err;
}

// --help prints the usage text, the further forms and every option on
// standard output and succeeds; a usage error prints the usage text on
// standard error and ends with 64.
TEST(InstallHelp, GoesToStandardOutputWithStatusZero) {
  auto result = test_support::run_program({INSTALL_BINARY, "--help"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(result.out, StartsWith(usage()));
  EXPECT_NE(result.out, usage());

  result = test_support::run_program({INSTALL_BINARY});
  EXPECT_EQ(result.status, 64);
  EXPECT_EQ(result.out, "");
  EXPECT_THAT(result.err, StartsWith("usage: install ["));
}

// Every option of the installed manual's synopsis is in the help.
TEST(InstallHelp, NamesEveryOptionOfTheManualsSynopsis) {
  auto result = test_support::run_program({INSTALL_BINARY, "--help"});
  test_support::expect_synopsis_options_in(INSTALL_MANUAL, result.out, 30);
}

// The manual page installed with the program names it as it is installed.
TEST(InstallHelp, ManualNamesTheInstalledProgram) {
  EXPECT_EQ(test_support::manual_program_name(INSTALL_MANUAL), INSTALL_PROGRAM_NAME);
}

// Under the name it is installed as (sys-install by default), as built, or
// any other, the program names itself so in every form of the usage and
// the help (their further lines under the first option), in getopt's
// complaints and in --version.
class InstallUnderName : public ::testing::TestWithParam<std::string> {};

TEST_P(InstallUnderName, NamesItselfSo) {
  const std::string& name = GetParam();
  temp_dir dir;
  const std::string program = test_support::program_copy(dir, INSTALL_BINARY, name);

  auto help = test_support::run_program({program, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(test_support::synopsis_faults(help.out, name), ::testing::IsEmpty()) << help.out;

  auto refused = test_support::run_program({program, "-X", "a", "b"});
  EXPECT_EQ(refused.status, 64);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, StartsWith(name + ": "));
  // getopt's line, then the usage text, the head of the help.
  const std::string shown = refused.err.substr(refused.err.find('\n') + 1);
  EXPECT_THAT(test_support::synopsis_faults(shown, name), ::testing::IsEmpty()) << shown;
  EXPECT_THAT(help.out, StartsWith(shown));

  test_support::expect_version_names(program, name);
}

INSTANTIATE_TEST_SUITE_P(Names, InstallUnderName,
                         ::testing::Values(INSTALL_PROGRAM_NAME, "install", "i",
                                           "a-much-longer-install-name"),
                         test_support::word_case_name());

// Options after the first operand are operands: install a -m 644 b has
// three, and a missing directory "b" then ends the run.
TEST_F(InstallOptions, OptionsAfterAnOperandAreOperands) {
  auto result = install({"a", "-m", "644", "b"});
  EXPECT_EQ(result.status, 64);
  EXPECT_THAT(result.err, StartsWith("install: target directory `b' does not exist\n"));
}

TEST_F(InstallOptions, UnusableDatabaseDirectoryEndsWithStatus71) {
  auto result = install({"-N", "nodb", "a", "b"});
  EXPECT_EQ(result.status, 71);
  EXPECT_THAT(result.err, HasSubstr("install: Unable to use user and group databases in `nodb': "
                                    "No such file or directory\n"));
  EXPECT_FALSE(test_support::path_exists(at("b")));
}

// -l, -m and -N act in command-line order, each -N at its occurrence: the
// first of them to fail ends the run with its message and status, and
// nothing is made.  gonly holds only a group file, db1 both files.
struct immediate_order_case {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string err;  // the whole of standard error
};

const std::string NODB_ERR =
    "install: Can't open `nodb/group': No such file or directory\n"
    "install: Unable to use user and group databases in `nodb': No such file or directory\n";
const std::string GONLY_ERR =
    "install: Can't open `gonly/passwd': No such file or directory\n"
    "install: Unable to use user and group databases in `gonly': No such file or directory\n";

const immediate_order_case IMMEDIATE_ORDER_CASES[] = {
    {"databases_before_link_letters", {"-N", "nodb", "-l", "x", "a", "t"}, 71, NODB_ERR},
    {"link_letters_before_databases",
     {"-l", "x", "-N", "nodb", "a", "t"},
     1,
     "install: x: invalid link type\n"},
    {"databases_before_mode", {"-N", "nodb", "-m", "u+q", "a", "t"}, 71, NODB_ERR},
    {"mode_before_databases",
     {"-m", "u+q", "--db-dir=nodb", "a", "t"},
     64,
     "install: invalid file mode: u+q\n"},
    {"mode_before_link_letters",
     {"-m", "u+q", "-l", "x", "a", "t"},
     64,
     "install: invalid file mode: u+q\n"},
    {"link_letters_before_mode",
     {"--link=x", "-m", "u+q", "a", "t"},
     1,
     "install: x: invalid link type\n"},
    {"first_databases_fail", {"-d", "-N", "gonly", "-N", "nodb", "z"}, 71, GONLY_ERR},
    {"second_databases_fail", {"-d", "-N", "db1", "-N", "gonly", "z"}, 71, GONLY_ERR},
    {"good_databases_then_link_letters",
     {"-N", "db1", "-l", "x", "a", "t"},
     1,
     "install: x: invalid link type\n"},
    {"databases_before_the_operand_count", {"-N", "nodb", "a"}, 71, NODB_ERR},
};

class ImmediateOrder : public test_support::InstallProgramTest,
                       public ::testing::WithParamInterface<immediate_order_case> {
 protected:
  void SetUp() override {
    write_file(at("a"), "x");
    ASSERT_EQ(mkdir(at("gonly").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("db1").c_str(), 0755), 0);
    write_file(at("gonly/group"), "g:x:5:\n");
    write_file(at("db1/group"), "g:x:5:\n");
    write_file(at("db1/passwd"), "u:x:5:5::/:/bin/sh\n");
  }
};

TEST_P(ImmediateOrder, FirstToFailEndsTheRun) {
  const immediate_order_case& c = GetParam();
  auto result = install(c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(list_directory(dir_.path()), (std::vector<std::string>{"a", "db1", "gonly"}));
}

INSTANTIATE_TEST_SUITE_P(Table, ImmediateOrder, ::testing::ValuesIn(IMMEDIATE_ORDER_CASES),
                         test_support::case_name());

TEST_F(InstallOptions, DontstripWarnsAndStillInstalls) {
  // Empty DONTSTRIP counts too; a strip program that would fail shows it is not run.
  for (const char* value : {"DONTSTRIP=", "DONTSTRIP=1"}) {
    auto result = install({"-s", "a", "b"}, {value, "STRIPBIN=/bin/false"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "install: DONTSTRIP set - will not strip installed binaries\n");
    EXPECT_EQ(test_support::read_file(at("b")), "x");
  }
  // Printed without -s as well.
  auto result = install({"a", "c"}, {"DONTSTRIP=yes"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "install: DONTSTRIP set - will not strip installed binaries\n");
}

TEST_F(InstallOptions, UnopenableLogWarnsAndInstallsWithoutIt) {
  auto result = install({"-M", "nodir/log", "-h", "sha256", "a", "b"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "install: open nodir/log: No such file or directory\n");
  EXPECT_EQ(test_support::read_file(at("b")), "x");
}

// Values that only change what is installed: the last -m wins, -c is
// ignored, a numeric group or owner with no name is used as an id.
TEST_F(InstallOptions, RepeatedAndNumericValues) {
  auto result = install({"-c", "-m", "600", "-m", "640", "a", "b"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test_support::permission_bits(at("b")), 0640u);

  // Mode texts apply to an empty base, and only directory mode passes the
  // directory type (so X counts there).
  result = install({"-m", "u+x", "a", "c"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test_support::permission_bits(at("c")), 0100u);
  result = install({"-m", "a+X", "a", "d"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test_support::permission_bits(at("d")), 0u);
  result = install({"-d", "-m", "a+X", "e"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test_support::permission_bits(at("e")), 0111u);

  if (!test_support::running_as_root()) return;
  result = install({"-o", "54321", "-g", "54322", "a", "f"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test_support::stat_of(at("f")).st_uid, 54321u);
  EXPECT_EQ(test_support::stat_of(at("f")).st_gid, 54322u);
}

// install a b installs a as b when b is missing; with a directory target
// every source goes into it, in order.
TEST(InstallDispatch, TwoOperandsAndSeveralSources) {
  temp_dir dir;
  write_file(dir / "a", "1");
  write_file(dir / "b", "2");
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  auto result = run_install(dir.path(), {"a", "new"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test_support::read_file(dir / "new"), "1");
  result = run_install(dir.path(), {"-v", "a", "b", "dir"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: a -> dir/a\ninstall: b -> dir/b\n");
  EXPECT_EQ(test_support::read_file(dir / "dir/b"), "2");
}

}  // namespace
