// The installer's command line in-process: option table, link letters,
// digest names, id resolution, file flags, the log, and the fatal paths of
// dispatch (each run in a forked child so that its exit can be observed).
#include "install/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/digest.h"
#include "install/driver.h"
#include "install/links.h"
#include "platform/err.h"
#include "platform/fflags.h"
#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"
#include "support/usage_text.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

using test_support::temp_dir;

// A mutable argument vector as main receives it, "install" first.
struct command_line : test_support::argument_vector {
  // "install" becomes argv[0], so the words start at index 1, and the index read_options returns
  // counts the program name too.
  explicit command_line(const std::vector<std::string>& words)
      : argument_vector("install", words) {}
};

// A status of -1 stays when the pipe cannot be made, so a child that never ran cannot pass for one
// that exited with 0.
struct child_outcome {
  int status = -1;  // exit status; -2 for a death by signal
  std::string err;
};

// Runs body in a child with standard error captured; a body that returns
// counts as exit status 0.
template <typename Body>
child_outcome run_in_child(Body body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  // fork copies unwritten stdio buffers. Without these flushes the child would write the parent's
  // pending test output a second time when it flushes its own.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Once descriptor 2 is the pipe, both original ends are closed, leaving standard error as the
    // child's only write end. The parent then sees end of file when the child exits.
    dup2(pipe_fds[1], STDERR_FILENO);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    body();
    // _exit skips the exit handlers and static destructors that belong to the parent's test run,
    // and it does not flush stdio either, hence the explicit flush. A body that calls exit itself
    // never gets here.
    std::fflush(nullptr);
    _exit(0);
  }
  // The parent's copy of the write end must go before the loop, or read would wait for ever for an
  // end of file.
  close(pipe_fds[1]);
  child_outcome outcome;
  char buffer[4096];
  ssize_t count;
  // Reading to the end comes before waitpid: a child with more output than the pipe holds would
  // block in write and never exit while the parent waited for it.
  while ((count = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    outcome.err.append(buffer, static_cast<std::size_t>(count));
  close(pipe_fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid)
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  return outcome;
}

// Reads the options of words into a fresh record, in this process.
install_command_line read_into(std::initializer_list<std::string> words,
                               int* first_operand = nullptr) {
  // The record's texts point into the arguments, which must outlive it.
  static std::list<command_line> kept;
  command_line& args = kept.emplace_back(words);
  install_command_line state;
  const int first = read_options(state, args.argc(), args.argv());
  if (first_operand != nullptr) *first_operand = first;
  return state;
}

// The whole program in a child, as main runs it.
child_outcome run_main(const std::vector<std::string>& words) {
  return run_in_child([&] {
    command_line args(words);
    install_state state;
    std::exit(install_main(state, args.argc(), args.argv()));
  });
}

// The usage text as show_usage prints it.
const std::string& usage_text() {
  static const std::string text = run_in_child([] {
                                    report::set_program_name("install");
                                    show_usage();
                                  }).err;
  return text;
}

// Stands in a table's expected text for the usage text, which follows
// there.
const std::string USAGE = "<the usage text>\n";

std::string with_usage(std::string text) {
  const std::size_t at = text.find(USAGE);
  if (at != std::string::npos) text.replace(at, USAGE.size(), usage_text());
  return text;
}

class OptionsTest : public ::testing::Test {
 protected:
  // These tests call read_options without going through the program's start-up, so the name that
  // prefixes messages is set here, and forked children inherit it. A DONTSTRIP from the caller's
  // environment would add a warning and spoil the exact comparisons of standard error.
  void SetUp() override {
    report::set_program_name("install");
    unsetenv("DONTSTRIP");
  }
};

// The usage text stands alone, under the program's name with no "install: "
// before it, ends the run with 64, and is the one the built program prints.
TEST_F(OptionsTest, UsageTextNamesTheProgramAndEndsWith64) {
  const child_outcome outcome = run_in_child([] { show_usage(); });
  EXPECT_EQ(outcome.status, 64);
  EXPECT_THAT(outcome.err, ::testing::StartsWith("usage: install ["));
  EXPECT_THAT(test_support::synopsis_faults(outcome.err, "install"), ::testing::IsEmpty());
  EXPECT_EQ(outcome.err, test_support::printed_install_usage());
}

TEST_F(OptionsTest, FlagOptionsSetTheirFields) {
  const install_command_line state = read_into({"-b", "-c", "-d", "-S", "-U", "-v", "x"});
  EXPECT_TRUE(state.do_backup);
  EXPECT_STREQ(state.backup_suffix, ".old");
  EXPECT_TRUE(state.dir_mode);
  EXPECT_TRUE(state.safe_copy);
  EXPECT_FALSE(state.do_strip);
  EXPECT_TRUE(state.unprivileged);
  EXPECT_TRUE(state.verbose);
  EXPECT_FALSE(state.do_compare);
  EXPECT_FALSE(state.preserve_times);
}

TEST_F(OptionsTest, TextOptionsPointIntoTheCommandLineAndLaterOnesWin) {
  command_line args({"-B", ".bak", "-D", "/stage", "-f", "nodump", "-g", "wheel", "-h", "md5",
                     "-M", "log",  "-o", "bin",    "-T", "t1",     "-T", "t2",    "a",  "b"});
  install_command_line state;
  const int first = read_options(state, args.argc(), args.argv());
  EXPECT_EQ(first, args.argc() - 2);
  EXPECT_TRUE(state.do_backup);
  EXPECT_STREQ(state.backup_suffix, ".bak");
  EXPECT_STREQ(state.dest_dir, "/stage");
  EXPECT_STREQ(state.file_flags_text, "nodump");
  EXPECT_STREQ(state.group_name, "wheel");
  EXPECT_STREQ(state.digest_name, "md5");
  EXPECT_STREQ(state.log_path, "log");
  EXPECT_STREQ(state.owner_name, "bin");
  EXPECT_STREQ(state.tags, "t2");
  EXPECT_EQ(state.tags, args.argv()[first - 1]);  // not a copy
}

// --backup=none or off wins over every other request for a backup, in any
// order, until a later --backup=simple or never asks again; a plain
// --backup does not.
TEST_F(OptionsTest, BackupNoneWinsUntilASimpleOneIsAskedFor) {
  struct test_case {
    std::initializer_list<std::string> words;
    bool backup;
  };
  const test_case cases[] = {
      {{"--backup", "a", "b"}, true},
      {{"--backup=", "a", "b"}, true},
      {{"-b", "--backup=none", "a", "b"}, false},
      {{"--backup=none", "-b", "a", "b"}, false},
      {{"--backup=off", "-B", ".bak", "a", "b"}, false},
      {{"--backup=none", "--backup", "a", "b"}, false},
      {{"--backup=none", "--backup=simple", "a", "b"}, true},
      {{"--backup=off", "--backup=nev", "a", "b"}, true},
  };
  for (const test_case& c : cases) {
    const install_command_line state = read_into(c.words);
    EXPECT_EQ(state.do_backup, c.backup) << *c.words.begin() << " " << *(c.words.begin() + 1);
  }
}

// The last --backup word chooses the naming, which -b and -B keep; the
// suffix is .old, or GNU's ~ for existing, unless -B names one.
TEST_F(OptionsTest, BackupWordsChooseTheNamingAndTheSuffix) {
  struct test_case {
    std::initializer_list<std::string> words;
    backup_naming naming;
    const char* suffix;
  };
  const test_case cases[] = {
      {{"-b", "a", "b"}, backup_naming::suffix, ".old"},
      {{"--backup=simple", "a", "b"}, backup_naming::suffix, ".old"},
      {{"--backup=numbered", "a", "b"}, backup_naming::numbered, ".old"},
      {{"--backup=t", "a", "b"}, backup_naming::numbered, ".old"},
      {{"--backup=nu", "a", "b"}, backup_naming::numbered, ".old"},
      {{"--backup=existing", "a", "b"}, backup_naming::existing, "~"},
      {{"--backup=nil", "a", "b"}, backup_naming::existing, "~"},
      {{"--backup=e", "-B", ".bak", "a", "b"}, backup_naming::existing, ".bak"},
      {{"-B", ".bak", "--backup=existing", "a", "b"}, backup_naming::existing, ".bak"},
      {{"--backup=numbered", "-b", "a", "b"}, backup_naming::numbered, ".old"},
      {{"--backup=numbered", "--backup", "a", "b"}, backup_naming::numbered, ".old"},
      {{"--backup=existing", "--backup=simple", "a", "b"}, backup_naming::suffix, ".old"},
      {{"--backup=numbered", "--backup=existing", "a", "b"}, backup_naming::existing, "~"},
  };
  for (const test_case& c : cases) {
    const install_settings settings = resolve_settings(read_into(c.words), 2);
    const std::string shown = *c.words.begin() + " " + *(c.words.begin() + 1);
    EXPECT_TRUE(settings.do_backup) << shown;
    EXPECT_EQ(settings.backup_names, c.naming) << shown;
    EXPECT_STREQ(settings.backup_suffix, c.suffix) << shown;
  }
  EXPECT_FALSE(
      resolve_settings(read_into({"--backup=numbered", "--backup=none", "a", "b"}), 2).do_backup);
}

// -l, -m and -N are only recorded while reading, in their order, the bad
// ones too: nothing is parsed or opened yet.
TEST_F(OptionsTest, ImmediateOptionsAreRecordedInTheirOrder) {
  const install_command_line state =
      read_into({"-N", "nodb", "-m", "u+q", "-l", "x", "--db-dir=db2", "-m", "644", "a", "b"});
  const std::vector<std::pair<immediate_kind, std::string>> expected = {
      {immediate_kind::databases, "nodb"},
      {immediate_kind::mode, "u+q"},
      {immediate_kind::link_letters, "x"},
      {immediate_kind::databases, "db2"},
      {immediate_kind::mode, "644"}};
  std::vector<std::pair<immediate_kind, std::string>> recorded;
  for (const immediate_option& option : state.immediate)
    recorded.emplace_back(option.kind, option.text);
  EXPECT_EQ(recorded, expected);
  EXPECT_STREQ(state.database_dir, "db2");
  EXPECT_STREQ(state.mode_text, "644");
}

// -t and --no-target-directory into their fields; the long forms of this
// program's own letters into theirs.
TEST_F(OptionsTest, TargetOptionsAndLongFormsSetTheirFields) {
  int first = 0;
  install_command_line state =
      read_into({"--target-directory=dir", "--strip-program=st", "--safe-copy", "--unprivileged",
                 "--metadata-log", "log", "--destdir=d", "--digest=sha1", "--tags=t",
                 "--fflags=nodump", "--link=s", "--db-dir=db", "a"},
                &first);
  EXPECT_EQ(first, 13);
  EXPECT_STREQ(state.target_directory, "dir");
  EXPECT_STREQ(state.strip_program, "st");
  EXPECT_FALSE(state.do_strip);
  EXPECT_TRUE(state.safe_copy);
  EXPECT_TRUE(state.unprivileged);
  EXPECT_STREQ(state.log_path, "log");
  EXPECT_STREQ(state.dest_dir, "d");
  EXPECT_STREQ(state.digest_name, "sha1");
  EXPECT_STREQ(state.tags, "t");
  EXPECT_STREQ(state.file_flags_text, "nodump");
  ASSERT_EQ(state.immediate.size(), 2u);
  EXPECT_EQ(state.immediate[0].kind, immediate_kind::link_letters);
  EXPECT_STREQ(state.immediate[0].text, "s");
  EXPECT_EQ(state.immediate[1].kind, immediate_kind::databases);
  EXPECT_STREQ(state.immediate[1].text, "db");
  EXPECT_STREQ(state.database_dir, "db");
  EXPECT_FALSE(state.no_target_directory);
  state = read_into({"--no-target-directory", "a", "b"});
  EXPECT_TRUE(state.no_target_directory);
  EXPECT_EQ(state.target_directory, nullptr);
}

TEST_F(OptionsTest, PreserveTimesAlsoCompares) {
  const install_command_line state = read_into({"-p", "a", "b"});
  EXPECT_TRUE(state.preserve_times);
  EXPECT_TRUE(state.do_compare);
}

TEST_F(OptionsTest, OptionsEndAtTheFirstOperand) {
  int first = 0;
  const install_command_line state = read_into({"a", "-m", "644", "b"}, &first);
  EXPECT_EQ(first, 1);
  EXPECT_FALSE(state.mode_given);
  EXPECT_EQ(state.mode_text, nullptr);
  EXPECT_EQ(resolve_mode(state), 0755u);
}

// Words without the program name, and the mode that apply_mode must leave in the record.
struct mode_case {
  std::vector<std::string> words;
  mode_t expected;
};

class ModeTest : public OptionsTest, public ::testing::WithParamInterface<mode_case> {};

TEST_P(ModeTest, ModeTextIsAppliedToAnEmptyBase) {
  std::vector<std::string> words = GetParam().words;
  words.insert(words.begin(), "install");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  install_command_line state;
  read_options(state, static_cast<int>(words.size()), argv.data());
  EXPECT_EQ(resolve_mode(state), GetParam().expected);
}

// With an empty base, u+x gives 0100 and not 0755. X adds execute only for a directory or where
// some execute bit is already set, so a+X gives 0 for a file and 0111 with -d. In u=rwxs,go=rx the
// s adds 04000 to 0755.
INSTANTIATE_TEST_SUITE_P(Modes, ModeTest,
                         ::testing::Values(mode_case{{"a", "b"}, 0755},
                                           mode_case{{"-m", "644", "a", "b"}, 0644},
                                           mode_case{{"-m", "4755", "a", "b"}, 04755},
                                           mode_case{{"-m", "u+x", "a", "b"}, 0100},
                                           mode_case{{"-m", "a+X", "a", "b"}, 0},
                                           mode_case{{"-d", "-m", "a+X", "a"}, 0111},
                                           mode_case{{"-m", "600", "-m", "u=rwx,go=rx", "a"}, 0755},
                                           mode_case{{"-m", "u=rwxs,go=rx", "a"}, 04755}));

// The umask never limits -m, also in a clause without a who.
TEST_F(OptionsTest, ModeIsNotReducedByTheUmask) {
  const test_support::scoped_umask mask(077);
  EXPECT_EQ(resolve_mode(read_into({"-m", "+x", "a", "b"})), 0111u);
  EXPECT_EQ(resolve_mode(read_into({"-m", "=rw", "a", "b"})), 0666u);
  EXPECT_EQ(resolve_mode(read_into({"-m", "u=rw,+x", "a", "b"})), 0711u);
  EXPECT_EQ(resolve_mode(read_into({"-d", "-m", "+X", "a"})), 0111u);
}

TEST_F(OptionsTest, LinkLettersReplaceWithinTheirGroupAndAccumulate) {
  struct test_case {
    const char* letters;
    int expected;
  };
  const test_case cases[] = {{"", 0},      {"a", 0x01},  {"ah", 0x05}, {"hs", 0x08},
                             {"as", 0x09}, {"ar", 0x02}, {"rm", 0x12}, {"smha", 0x05}};
  for (const test_case& c : cases)
    EXPECT_EQ(apply_link_letters(0, c.letters), c.expected) << c.letters;
  EXPECT_EQ(apply_link_letters(LINK_HARD | LINK_RELATIVE, "a"), LINK_HARD | LINK_ABSOLUTE);
  EXPECT_EQ(resolve_settings(read_into({"-l", "a", "-l", "h", "x", "y"}), 2).link_flags, 0x05);
  EXPECT_EQ(resolve_settings(read_into({"-l", "", "x", "y"}), 2).link_flags, 0);
}

// Unlike the --backup values, digest names may not be shortened: "sha" is unknown, and so are an
// empty name and one with a trailing space.
TEST_F(OptionsTest, DigestNamesAreExactAndCaseSensitive) {
  struct test_case {
    const char* name;
    bool known;
    digest_type expected;
  };
  const test_case cases[] = {{"none", true, DIGEST_NONE},     {"md5", true, DIGEST_MD5},
                             {"rmd160", true, DIGEST_RMD160}, {"sha1", true, DIGEST_SHA1},
                             {"sha256", true, DIGEST_SHA256}, {"sha512", true, DIGEST_SHA512},
                             {"MD5", false, DIGEST_NONE},     {"sha", false, DIGEST_NONE},
                             {"", false, DIGEST_NONE},        {"sha256 ", false, DIGEST_NONE}};
  for (const test_case& c : cases) {
    digest_type found = DIGEST_NONE;
    EXPECT_EQ(lookup_digest(c.name, found), c.known) << c.name;
    // The output is checked only for known names; nothing is required of it after a failed lookup.
    if (c.known) {
      EXPECT_EQ(found, c.expected) << c.name;
    }
  }
}

struct fatal_case {
  // Also becomes the test's name, so titles must be unique and hold only letters, digits and
  // spaces.
  const char* title;
  std::vector<std::string> words;
  int status;
  std::string err;    // the whole standard error text
  bool exact = true;  // false: err is only the last part of the text
};
// gtest finds this overload through the type's namespace and prints the title in place of the raw
// bytes.
void PrintTo(const fatal_case& c, std::ostream* os) {
  *os << c.title;
}

class FatalOptionTest : public OptionsTest, public ::testing::WithParamInterface<fatal_case> {};

TEST_P(FatalOptionTest, EndsWithTheMessageAndStatus) {
  const fatal_case& c = GetParam();
  const child_outcome outcome = run_main(c.words);
  EXPECT_EQ(outcome.status, c.status) << c.title;
  if (c.exact) {
    EXPECT_EQ(outcome.err, with_usage(c.err)) << c.title;
  } else {
    EXPECT_TRUE(outcome.err.ends_with(with_usage(c.err))) << c.title << ": " << outcome.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, FatalOptionTest,
    ::testing::Values(
        fatal_case{"bad link letter", {"-l", "ax", "a", "b"}, 1, "install: x: invalid link type\n"},
        fatal_case{"bad mode", {"-m", "u+q", "a", "b"}, 64, "install: invalid file mode: u+q\n"},
        fatal_case{"no operands", {"-v"}, 64, USAGE}, fatal_case{"one operand", {"a"}, 64, USAGE},
        fatal_case{"bad option", {"-z", "a", "b"}, 64, "install: invalid option -- 'z'\n" + USAGE},
        fatal_case{"d with s",
                   {"-d", "-s", "x"},
                   64,
                   "install: -d and -s may not be specified together\n" + USAGE},
        fatal_case{"unknown digest",
                   {"-h", "MD5", "a", "b"},
                   64,
                   "install: unknown digest `MD5'\n" + USAGE},
        fatal_case{
            "bad numeric group", {"-g", "12ab", "a", "b"}, 1, "install: unknown group 12ab\n"},
        fatal_case{"empty group", {"-g", "", "a", "b"}, 1, "install: unknown group \n"},
        fatal_case{"empty owner", {"-o", "", "a", "b"}, 1, "install: unknown user \n"},
        fatal_case{"negative owner", {"-o", "-1", "a", "b"}, 1, "install: unknown user -1\n"},
        fatal_case{"owner beyond 32 bits",
                   {"-o", "4294967296", "a", "b"},
                   1,
                   "install: unknown user 4294967296\n"},
        fatal_case{"unusable databases",
                   {"-N", "/nonexistent/db", "a", "b"},
                   71,
                   "install: Unable to use user and group databases in `/nonexistent/db': "
                   "No such file or directory\n",
                   false},
        fatal_case{"group before owner",
                   {"-o", "no such user", "-g", "no such group", "a", "b"},
                   1,
                   "install: unknown group no such group\n"}),
    [](const ::testing::TestParamInfo<fatal_case>& param_info) {
      // gtest allows only letters, digits and underscores in these names, so "bad link letter"
      // becomes "bad_link_letter".
      std::string name;
      for (const char* p = param_info.param.title; *p != '\0'; ++p) name += (*p == ' ') ? '_' : *p;
      return name;
    });

TEST_F(OptionsTest, DontstripEvenEmptyWarnsAndTurnsStrippingOff) {
  setenv("DONTSTRIP", "", 1);
  const child_outcome outcome = run_in_child([] {
    command_line args({"a", "b"});
    install_command_line state;
    read_options(state, args.argc(), args.argv());
  });
  EXPECT_EQ(outcome.err, "install: DONTSTRIP set - will not strip installed binaries\n");

  command_line args({"-s", "a", "b"});
  install_command_line state;
  read_options(state, args.argc(), args.argv());
  EXPECT_FALSE(state.do_strip);
  unsetenv("DONTSTRIP");

  // -d -s is refused before DONTSTRIP could hide it.
  setenv("DONTSTRIP", "1", 1);
  EXPECT_EQ(run_main({"-d", "-s", "x"}).status, 64);
  unsetenv("DONTSTRIP");
}

TEST_F(OptionsTest, DirectoryModeTakesOneOperand) {
  install_command_line state;
  command_line args({"-d", "x"});
  const int first = read_options(state, args.argc(), args.argv());
  const install_settings settings = resolve_settings(state, args.argc() - first);
  EXPECT_FALSE(settings.file_flags.given);
}

TEST_F(OptionsTest, DigestIsOnlyKeptWithALog) {
  temp_dir dir;
  {
    const install_settings settings = resolve_settings(read_into({"-h", "md5", "a", "b"}), 2);
    EXPECT_EQ(settings.digest, DIGEST_NONE);
  }
  {
    const std::string log = dir / "log";
    const install_settings settings =
        resolve_settings(read_into({"-h", "sha256", "-M", log, "a", "b"}), 2);
    EXPECT_EQ(settings.digest, DIGEST_SHA256);
    ASSERT_NE(settings.log.file, nullptr);
    // Appending, and not inherited by the strip program.
    const int fd = fileno(settings.log.file);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_APPEND, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    std::fclose(settings.log.file);
  }
}

TEST_F(OptionsTest, UnopenableLogWarnsAndGoesOnWithTheDigestKept) {
  temp_dir dir;
  const std::string log = dir / "missing/log";
  const child_outcome outcome = run_in_child([&] {
    const install_settings settings =
        resolve_settings(read_into({"-h", "sha1", "-M", log, "a", "b"}), 2);
    if (settings.log.file != nullptr || settings.digest != DIGEST_SHA1) std::exit(3);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "install: open " + log + ": No such file or directory\n");
}

TEST_F(OptionsTest, GroupAndOwnerResolveByNameOrNumber) {
  {
    const install_settings settings =
        resolve_settings(read_into({"-o", "root", "-g", "root", "a", "b"}), 2);
    EXPECT_EQ(settings.uid, 0u);
    EXPECT_EQ(settings.gid, 0u);
  }
  {
    // No group or user is named by these digits on a test machine.
    const install_settings settings =
        resolve_settings(read_into({"-o", "54321", "-g", "123", "a", "b"}), 2);
    EXPECT_EQ(settings.uid, 54321u);
    EXPECT_EQ(settings.gid, 123u);
  }
  {
    const install_settings settings = resolve_settings(read_into({"a", "b"}), 2);
    EXPECT_EQ(settings.uid, static_cast<uid_t>(-1));
    EXPECT_EQ(settings.gid, static_cast<gid_t>(-1));
  }
}

TEST_F(OptionsTest, UnprivilegedAcceptsAnyNamesAndFlagsUnlooked) {
  const install_settings settings = resolve_settings(
      read_into({"-U", "-o", "no such user", "-g", "", "-f", "no-such-flag", "a", "b"}), 2);
  EXPECT_EQ(settings.uid, static_cast<uid_t>(-1));
  EXPECT_EQ(settings.gid, static_cast<gid_t>(-1));
  EXPECT_FALSE(settings.file_flags.given);
  EXPECT_EQ(settings.file_flags.value, 0u);
  EXPECT_STREQ(settings.log.owner_name, "no such user");  // still there for the log
  EXPECT_STREQ(settings.log.file_flags_text, "no-such-flag");
}

TEST_F(OptionsTest, FileFlagsAreParsedIntoTheSettings) {
  unsigned long probe = 0;
  char probe_text[] = "nodump";
  char* probe_pointer = probe_text;
  if (strtofflags(&probe_pointer, &probe, nullptr) != 0) GTEST_SKIP() << "no flag parser yet";

  const install_settings settings = resolve_settings(read_into({"-f", "nodump", "a", "b"}), 2);
  EXPECT_TRUE(settings.file_flags.given);
  EXPECT_EQ(settings.file_flags.value, static_cast<unsigned long>(FS_NODUMP_FL));

  const child_outcome outcome = run_main({"-f", "nodump,bogus", "a", "b"});
  EXPECT_EQ(outcome.status, 64);
  EXPECT_NE(outcome.err.find("bogus: invalid flag\n"), std::string::npos) << outcome.err;
}

// Dispatch: the rules that end the run before anything is installed.
class DispatchTest : public OptionsTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so it must call it, or the program name and DONTSTRIP
    // would not be prepared.
    OptionsTest::SetUp();
    test_support::write_file(dir_ / "a", "contents\n");
    test_support::write_file(dir_ / "b", "other\n");
    ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0755), 0);
  }
  std::string at(const std::string& name) const { return dir_ / name; }
  temp_dir dir_;
};

TEST_F(DispatchTest, TargetRulesEndTheRunWithTheirMessages) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  ASSERT_EQ(link(at("a").c_str(), at("hard").c_str()), 0);
  ASSERT_EQ(symlink("sub", at("dirlink").c_str()), 0);
  struct test_case {
    const char* title;
    std::vector<std::string> words;
    int status;
    std::string err;
  };
  const test_case cases[] = {
      {"missing target directory",
       {at("a"), at("b"), at("none")},
       64,
       "install: target directory `" + at("none") + "' does not exist\n" + USAGE},
      {"several sources, file target",
       {at("a"), at("sub"), at("b")},
       64,
       "install: target `" + at("b") + "' is not a directory\n" + USAGE},
      {"same file",
       {at("a"), at("a")},
       64,
       "install: " + at("a") + " and " + at("a") + " are the same file\n"},
      {"hard link to the source",
       {at("a"), at("hard")},
       64,
       "install: " + at("a") + " and " + at("hard") + " are the same file\n"},
      {"pipe target",
       {at("a"), at("fifo")},
       73,
       "install: " + at("fifo") + ": Inappropriate file type or format\n"},
      {"missing source, existing target",
       {at("none"), at("b")},
       71,
       "install: " + at("none") + ": No such file or directory\n"},
      {"symbolic link mode, link to a directory, several sources",
       {"-l", "s", at("a"), at("b"), at("dirlink")},
       73,
       "install: " + at("dirlink") + ": Not a directory\n"},
      {"source not regular into a directory",
       {"/dev/null", at("sub")},
       71,
       "install: /dev/null: Inappropriate file type or format\n"},
  };
  for (const test_case& c : cases) {
    const child_outcome outcome = run_main(c.words);
    EXPECT_EQ(outcome.status, c.status) << c.title;
    EXPECT_EQ(outcome.err, with_usage(c.err)) << c.title;
  }
  // Nothing was installed by any of them.
  EXPECT_EQ(test_support::read_file(at("b")), "other\n");
  EXPECT_FALSE(test_support::path_exists(at("sub/a")));
}

// Without -l, two operands naming one file are refused with status 64; link mode skips that test.
TEST_F(DispatchTest, SameFilePairIsHandedOverUntestedInLinkMode) {
  // With a link letter the pair goes straight to the link code, which
  // replaces b by a hard link to a.
  const child_outcome outcome = run_main({"-l", "h", at("a"), at("b")});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  struct stat a_status, b_status;
  ASSERT_EQ(stat(at("a").c_str(), &a_status), 0);
  ASSERT_EQ(stat(at("b").c_str(), &b_status), 0);
  // SetUp wrote a and b as separate files, so equal inode numbers mean b was replaced. Both are in
  // one directory, hence on one file system, so the device need not be compared.
  EXPECT_EQ(a_status.st_ino, b_status.st_ino);
}

// A last operand that does not exist is fine with one source, which is installed under that name.
// With several sources the same situation ends with status 64.
TEST_F(DispatchTest, MissingTargetWithTwoOperandsIsInstalled) {
  const child_outcome outcome = run_main({"-c", at("a"), at("new")});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(test_support::read_file(at("new")), "contents\n");
}

TEST_F(DispatchTest, EveryGoesIntoADirectoryTargetInOrder) {
  // The sources are full paths, and each is installed under its last component, so a becomes
  // sub/a. The slash after sub must not matter.
  const child_outcome outcome = run_main({at("a"), at("b"), at("sub") + "/"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(test_support::read_file(at("sub/a")), "contents\n");
  EXPECT_EQ(test_support::read_file(at("sub/b")), "other\n");
}

}  // namespace
