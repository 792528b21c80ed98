// The installer as a user of GNU install types it: every long option against
// the short option it stands for, -t and --no-target-directory, --help, and
// what cannot work saying so.
#include <fcntl.h>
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
#include "support/tree_snapshot.h"

namespace {

using test_support::expand;
using test_support::path_exists;
using test_support::printed_install_usage;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::run_install;
using test_support::temp_dir;
using test_support::tree_snapshot;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The times the fixture gives its files, by name in snapshots.
constexpr struct timespec OLD_TIME = {1000000000, 111111111};
constexpr struct timespec SOURCE_TIME = {1200000000, 222222222};

const test_support::known_times FIXTURE_TIMES = {
    {test_support::time_in_nanoseconds(OLD_TIME), "old"},
    {test_support::time_in_nanoseconds(SOURCE_TIME), "source"},
};

void set_time(const std::string& path, const struct timespec& time) {
  const struct timespec times[2] = {time, time};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("utimensat " + path);
}

// The source src, the directory dst with an equal copy of src (same) and an
// older file (old), a stand-in strip program, databases for -N in db, and a
// symbolic link dirlink to dst.
void prepare(const temp_dir& dir) {
  write_file(dir / "src", "source\n", 0644);
  set_time(dir / "src", SOURCE_TIME);
  ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
  write_file(dir / "dst/same", "source\n", 0644);
  set_time(dir / "dst/same", OLD_TIME);
  write_file(dir / "dst/old", "old\n", 0644);
  set_time(dir / "dst/old", OLD_TIME);
  // Writes "stripped" where the installer asks: "-o FILE -- SOURCE" or FILE.
  write_file(dir / "fakestrip",
             "#!/bin/sh\nif [ \"$1\" = -o ]; then printf stripped > \"$2\"; else printf stripped > "
             "\"$1\"; fi\n",
             0755);
  ASSERT_EQ(mkdir((dir / "db").c_str(), 0755), 0);
  write_file(dir / "db/passwd", "alt:x:4242:4243::/:/bin/sh\n");
  write_file(dir / "db/group", "alt:x:4243:\n");
  ASSERT_EQ(symlink("dst", (dir / "dirlink").c_str()), 0);
}

std::vector<std::string> expanded(const std::vector<std::string>& words, const temp_dir& dir) {
  std::vector<std::string> result;
  for (const std::string& word : words) result.push_back(expand(word, dir.path()));
  return result;
}

struct spelling {
  const char* name;
  std::vector<std::string> long_form;
  std::vector<std::string> short_form;
  const char* shows;            // in the short form's output or tree: the option had its effect
  const char* hides = nullptr;  // absent from them
  std::vector<std::string> long_env = {};
  std::vector<std::string> short_env = {};
  bool needs_root = false;
};

const spelling SPELLINGS[] = {
    {"mode",
     {"--mode=0640", "src", "dst/new"},
     {"-m", "0640", "src", "dst/new"},
     "dst/new file 0640"},
    {"mode_as_next_word",
     {"--mode", "u=rw,go=r", "src", "dst/new"},
     {"-m", "u=rw,go=r", "src", "dst/new"},
     "dst/new file 0644"},
    {"owner_and_group_logged",
     {"-U", "-M", "log", "--owner=root", "--group=root", "src", "dst/new"},
     {"-U", "-M", "log", "-o", "root", "-g", "root", "src", "dst/new"},
     "uname=root gname=root"},
    {"owner_and_group_set",
     {"--owner=4242", "--group=4243", "src", "dst/new"},
     {"-o", "4242", "-g", "4243", "src", "dst/new"},
     "dst/new file 0755 4242:4243",
     nullptr,
     {},
     {},
     true},
    {"directory",
     {"-M", "log", "--directory", "--mode=0750", "dst/a/b"},
     {"-M", "log", "-d", "-m", "0750", "dst/a/b"},
     "dst/a/b dir 0750"},
    {"compare",
     {"-M", "log", "--compare", "src", "dst/same"},
     {"-M", "log", "-C", "src", "dst/same"},
     "dst/same file 0755 0:0 size=7 time=old"},
    {"verbose",
     {"--verbose", "src", "dst/new"},
     {"-v", "src", "dst/new"},
     "install: src -> dst/new"},
    {"verbose_abbreviated", {"--verb", "src", "dst/new"}, {"-v", "src", "dst/new"}, "install: src"},
    {"strip",
     {"--strip", "src", "dst/new"},
     {"-s", "src", "dst/new"},
     "[stripped]",
     nullptr,
     {"STRIPBIN=@/fakestrip"},
     {"STRIPBIN=@/fakestrip"}},
    // The option wins over STRIPBIN.
    {"strip_program",
     {"--strip-program=@/fakestrip", "--strip", "src", "dst/new"},
     {"-s", "src", "dst/new"},
     "[stripped]",
     nullptr,
     {"STRIPBIN=/bin/false"},
     {"STRIPBIN=@/fakestrip"}},
    {"preserve_timestamps",
     {"-M", "log", "--preserve-timestamps", "src", "dst/old"},
     {"-M", "log", "-p", "src", "dst/old"},
     "time=1200000000.222222222"},
    {"suffix",
     {"--suffix=.bak", "src", "dst/old"},
     {"-B", ".bak", "src", "dst/old"},
     "dst/old.bak"},
    {"backup", {"--backup", "src", "dst/old"}, {"-b", "src", "dst/old"}, "dst/old.old file"},
    {"backup_simple", {"--backup=simple", "src", "dst/old"}, {"-b", "src", "dst/old"}, "old.old"},
    {"backup_never", {"--backup=never", "src", "dst/old"}, {"-b", "src", "dst/old"}, "old.old"},
    {"backup_abbreviated", {"--backup=si", "src", "dst/old"}, {"-b", "src", "dst/old"}, "old.old"},
    {"backup_with_suffix",
     {"--backup=simple", "--suffix=.orig", "src", "dst/old"},
     {"-B", ".orig", "src", "dst/old"},
     "dst/old.orig file"},
    // none or off: no backup, whatever else asked for one.
    {"backup_none",
     {"-b", "--backup=none", "src", "dst/old"},
     {"src", "dst/old"},
     "dst/old file",
     "old.old"},
    {"backup_off_over_suffix",
     {"--backup=off", "--suffix=.bak", "src", "dst/old"},
     {"src", "dst/old"},
     "dst/old file",
     ".bak"},
    {"target_directory",
     {"--target-directory=dst", "src"},
     {"-t", "dst", "src"},
     "dst/src file 0755"},
    {"metadata_log",
     {"--metadata-log=log", "src", "dst/new"},
     {"-M", "log", "src", "dst/new"},
     "[./dst/new type=file mode=0755 size=7\n]"},
    {"destdir",
     {"-M", "log", "--destdir=dst", "src", "dst/new"},
     {"-M", "log", "-D", "dst", "src", "dst/new"},
     "[./new type=file"},
    {"digest",
     {"-M", "log", "--digest=sha256", "src", "dst/new"},
     {"-M", "log", "-h", "sha256", "src", "dst/new"},
     "sha256="},
    {"tags",
     {"-M", "log", "--tags=package=runtime", "src", "dst/new"},
     {"-M", "log", "-T", "package=runtime", "src", "dst/new"},
     "tags=package=runtime"},
    {"fflags",
     {"-U", "-M", "log", "--fflags=nodump", "src", "dst/new"},
     {"-U", "-M", "log", "-f", "nodump", "src", "dst/new"},
     "flags=nodump"},
    {"safe_copy", {"--safe-copy", "src", "dst/new"}, {"-S", "src", "dst/new"}, "dst/new file"},
    {"unprivileged",
     {"-M", "log", "--unprivileged", "-o", "no-such-user-x", "src", "dst/new"},
     {"-M", "log", "-U", "-o", "no-such-user-x", "src", "dst/new"},
     "uname=no-such-user-x"},
    {"link", {"--link=s", "src", "dst/ln"}, {"-l", "s", "src", "dst/ln"}, "dst/ln link"},
    {"db_dir",
     {"--db-dir=db", "-o", "alt", "-g", "alt", "src", "dst/new"},
     {"-N", "db", "-o", "alt", "-g", "alt", "src", "dst/new"},
     "dst/new file 0755 4242:4243",
     nullptr,
     {},
     {},
     true},
};

class SpellingTest : public ::testing::TestWithParam<spelling> {};

// Each form runs in a fixture of its own; the results must be the same to
// the byte: status, output, messages, the tree and the log.
TEST_P(SpellingTest, LongFormDoesWhatTheShortFormDoes) {
  const spelling& form = GetParam();
  if (form.needs_root && !test_support::running_as_root()) GTEST_SKIP() << "needs root";
  temp_dir long_dir;
  temp_dir short_dir;
  prepare(long_dir);
  prepare(short_dir);
  const std::vector<std::string> unset = {"DONTSTRIP", "STRIPBIN"};
  const auto by_long = run_install(long_dir.path(), expanded(form.long_form, long_dir),
                                   expanded(form.long_env, long_dir), unset);
  const auto by_short = run_install(short_dir.path(), expanded(form.short_form, short_dir),
                                    expanded(form.short_env, short_dir), unset);
  EXPECT_EQ(by_short.status, 0) << by_short.err;
  EXPECT_EQ(by_long.status, by_short.status);
  EXPECT_EQ(by_long.out, by_short.out);
  EXPECT_EQ(by_long.err, by_short.err);
  const std::string long_tree = tree_snapshot(long_dir.path(), FIXTURE_TIMES);
  const std::string short_tree = tree_snapshot(short_dir.path(), FIXTURE_TIMES);
  EXPECT_EQ(long_tree, short_tree);
  EXPECT_THAT(by_short.out + short_tree, HasSubstr(form.shows));
  if (form.hides != nullptr) {
    EXPECT_THAT(short_tree, Not(HasSubstr(form.hides)));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SpellingTest, ::testing::ValuesIn(SPELLINGS),
                         test_support::case_name());

// A directory with the fixture's files, where the installer runs.
class GnuHabits : public test_support::InstallProgramTest {
 protected:
  void SetUp() override { prepare(dir_); }
  std::string snapshot() const { return tree_snapshot(dir_.path(), FIXTURE_TIMES); }
};

// -t DIR takes every operand as a source and installs it into DIR, as the
// last-operand form does with DIR last: also a single source.
TEST_F(GnuHabits, TargetDirectoryTakesEveryOperandAsASource) {
  write_file(at("second"), "second\n");
  auto result = install({"-v", "-t", "dst", "src", "second"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: src -> dst/src\ninstall: second -> dst/second\n");
  EXPECT_EQ(read_file(at("dst/second")), "second\n");

  temp_dir last_operand;
  prepare(last_operand);
  write_file(last_operand / "second", "second\n");
  result = run_install(last_operand.path(), {"-v", "src", "second", "dst"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(snapshot(), tree_snapshot(last_operand.path(), FIXTURE_TIMES));

  result = install({"-m", "600", "--target-directory", "dst", "src"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test_support::permission_bits(at("dst/src")), 0600u);
}

// --no-target-directory: the last operand is the file to make, even where a
// directory's name would put the source inside it.
TEST_F(GnuHabits, NoTargetDirectoryMakesTheLastOperandItself) {
  auto result = install({"--no-target-directory", "src", "dst/made"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("dst/made")), "source\n");

  // A symbolic link to a directory is replaced by the file, not entered.
  result = install({"--no-target-directory", "-m", "644", "src", "dirlink"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("dirlink")), "source\n");
  EXPECT_TRUE(S_ISREG(test_support::lstat_of(at("dirlink")).st_mode));
  EXPECT_FALSE(path_exists(at("dst/src")));

  // An existing file is replaced as without the option.
  result = install({"--no-target-directory", "-b", "src", "dst/old"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("dst/old")), "source\n");
  EXPECT_EQ(read_file(at("dst/old.old")), "old\n");
}

// Refusals of -t and --no-target-directory: the message, the status, and
// nothing installed anywhere.
struct refusal {
  const char* name;
  std::vector<std::string> args;
  std::string expected_err;  // the whole of standard error, before the usage text if any
  int expected_status;
  bool usage_follows;
};

const refusal TARGET_REFUSALS[] = {
    {"target_directory_missing",
     {"-t", "nodir", "src"},
     "install: target directory `nodir' does not exist\n",
     64,
     true},
    {"target_directory_is_a_file",
     {"-t", "src", "dst/old"},
     "install: target `src' is not a directory\n",
     64,
     true},
    {"target_directory_without_sources", {"-t", "dst"}, "", 64, true},
    {"target_directory_in_directory_mode",
     {"-d", "-t", "dst", "x"},
     "install: -d and -t may not be specified together\n",
     64,
     true},
    {"target_directory_and_no_target_directory",
     {"-t", "dst", "--no-target-directory", "src"},
     "install: -t and --no-target-directory may not be specified together\n",
     64,
     true},
    // As for several sources before a symbolic link to a directory.
    {"target_directory_symbolic_link_with_symbolic_links",
     {"-l", "s", "-t", "dirlink", "src"},
     "install: dirlink: Not a directory\n",
     73,
     false},
    {"no_target_directory_onto_a_directory",
     {"--no-target-directory", "src", "dst"},
     "install: cannot overwrite directory `dst' with non-directory\n",
     73,
     false},
    {"no_target_directory_three_operands",
     {"--no-target-directory", "src", "dst/old", "dst"},
     "install: --no-target-directory takes one source and one target\n",
     64,
     true},
    {"no_target_directory_one_operand", {"--no-target-directory", "src"}, "", 64, true},
    {"no_target_directory_in_directory_mode",
     {"-d", "--no-target-directory", "x"},
     "install: -d and --no-target-directory may not be specified together\n",
     64,
     true},
    // What GNU's spellings ask for and this program cannot do.
    {"unknown_long_option",
     {"--frobnicate", "src", "dst/new"},
     "install: unrecognized option '--frobnicate'\n",
     64,
     true},
    {"unknown_long_option_with_value",
     {"--frobnicate=yes", "src", "dst/new"},
     "install: unrecognized option '--frobnicate=yes'\n",
     64,
     true},
    {"long_option_missing_argument",
     {"--mode"},
     "install: option '--mode' requires an argument\n",
     64,
     true},
    {"long_option_with_unwanted_argument",
     {"--verbose=yes", "src", "dst/new"},
     "install: option '--verbose' doesn't allow an argument\n",
     64,
     true},
    {"ambiguous_abbreviation",
     {"--s", "src", "dst/new"},
     "install: option '--s' is ambiguous; possibilities: '--strip' '--strip-program' '--suffix' "
     "'--safe-copy'\n",
     64,
     true},
    {"selinux_short",
     {"-Z", "src", "dst/new"},
     "install: SELinux contexts are not supported\n",
     64,
     false},
    {"selinux_context",
     {"--context", "src", "dst/new"},
     "install: SELinux contexts are not supported\n",
     64,
     false},
    {"selinux_context_given",
     {"--context=system_u:object_r:bin_t:s0", "src", "dst/new"},
     "install: SELinux contexts are not supported\n",
     64,
     false},
    {"selinux_preserve_context",
     {"--preserve-context", "src", "dst/new"},
     "install: SELinux contexts are not supported\n",
     64,
     false},
    {"backup_unknown_word",
     {"--backup=always", "src", "dst/old"},
     "install: invalid argument `always' for `--backup': use simple or never (target.old), "
     "numbered or t (target.~N~), existing or nil (numbered where there are numbered ones), "
     "or none or off\n",
     64,
     false},
    {"backup_ambiguous_word",
     {"--backup=n", "src", "dst/old"},
     "install: ambiguous argument `n' for `--backup': use simple or never (target.old), "
     "numbered or t (target.~N~), existing or nil (numbered where there are numbered ones), "
     "or none or off\n",
     64,
     false},
    {"destdir_without_log",
     {"-Dm644", "src", "dst/new"},
     "install: -D DESTDIR has effect only with -M log\n"
     "install: to make the leading directories, run `install -d DIR' first\n",
     64,
     true},
    {"destdir_long_without_log",
     {"--destdir=stage", "src", "dst/new"},
     "install: -D DESTDIR has effect only with -M log\n"
     "install: to make the leading directories, run `install -d DIR' first\n",
     64,
     true},
};

class RefusalTest : public test_support::InstallProgramTest,
                    public ::testing::WithParamInterface<refusal> {
 protected:
  void SetUp() override { prepare(dir_); }
};

TEST_P(RefusalTest, SaysWhyAndInstallsNothing) {
  const refusal& refused = GetParam();
  const std::string before = tree_snapshot(dir_.path(), FIXTURE_TIMES);
  auto result = install(refused.args);
  EXPECT_EQ(result.status, refused.expected_status);
  EXPECT_EQ(result.err,
            refused.expected_err + (refused.usage_follows ? printed_install_usage() : ""));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(tree_snapshot(dir_.path(), FIXTURE_TIMES), before);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusalTest, ::testing::ValuesIn(TARGET_REFUSALS),
                         test_support::case_name());

// --help: the usage text, the two forms GNU users look for, and a line for
// every option in both its forms, on standard output with status 0.
TEST_F(GnuHabits, HelpNamesEveryOptionOnStandardOutput) {
  const char* const options[] = {"-b, --backup",
                                 "--backup=simple|never",
                                 "--backup=numbered|t",
                                 "--backup=existing|nil",
                                 "-B, --suffix=SUFFIX",
                                 "-c  ",
                                 "-C, --compare",
                                 "-d, --directory",
                                 "-D, --destdir=DIR",
                                 "-f, --fflags=FLAGS",
                                 "-g, --group=GROUP",
                                 "-h, --digest=NAME",
                                 "-l, --link=HOW",
                                 "-M, --metadata-log=LOG",
                                 "-m, --mode=MODE",
                                 "-N, --db-dir=DIR",
                                 "-o, --owner=OWNER",
                                 "-p, --preserve-timestamps",
                                 "-S, --safe-copy",
                                 "-s, --strip",
                                 "--strip-program=PROGRAM",
                                 "-T, --tags=TAGS",
                                 "-t, --target-directory=DIR",
                                 "--no-target-directory",
                                 "-U, --unprivileged",
                                 "-v, --verbose",
                                 "--workers=N",
                                 "--help",
                                 "--version"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"-v", "--help", "src"}}) {
    auto result = install(args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(result.out, StartsWith(printed_install_usage()));
    EXPECT_THAT(result.out,
                HasSubstr("       install [options] -t directory file ...\n"
                          "       install [options] --no-target-directory file1 file2\n"));
    for (const char* option : options) EXPECT_THAT(result.out, HasSubstr(option)) << option;
    for (const std::string& line : test_support::split_lines(result.out))
      EXPECT_LE(line.size(), 80u) << line;
  }
  EXPECT_FALSE(path_exists(at("src.old")));

  // Help that cannot be written is no success.
  auto result = test_support::run_program(
      {"/bin/sh", "-c", std::string("exec '") + INSTALL_BINARY + "' --help > /dev/full"});
  EXPECT_NE(result.status, 0);
}

// With -M, an object outside the -D root is named in a warning (its entry
// keeps the whole path), so that -Dm644 read as a root under a -M already
// in $(INSTALL) does not pass silently.
TEST_F(GnuHabits, ObjectOutsideTheDestinationRootIsWarnedAbout) {
  auto result = install({"-M", "log", "-Dm644", "src", at("dst/new")});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err,
            "install: " + at("dst/new") +
                " is not under the destination root m644: logged with its whole path\n");
  EXPECT_THAT(read_file(at("log")), HasSubstr("." + at("dst/new") + " type=file mode=0755 "));

  result = install({"-d", "-M", "log", "-D", "dst", "dst/a", "elsewhere"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.err,
      "install: elsewhere is not under the destination root dst: logged with its whole path\n");
  EXPECT_THAT(read_file(at("log")), HasSubstr("./a type=dir"));

  // Under the root: no word.
  result = install({"-M", "log", "-D", "dst", "-l", "s", "src", "dst/ln"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_THAT(read_file(at("log")), HasSubstr("./ln type=link"));
}

}  // namespace
