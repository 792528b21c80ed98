// Option parsing into daemon_options, the syslog tables and the usage texts.
#include <climits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/options.h"
#include "platform/err.h"
#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

// A mutable argument vector, as main receives it.
struct command_line : test_support::argument_vector {
  // The words leave out the program name: "daemon" is passed to the base separately and takes
  // argv[0], so the first word given here is argv[1]. The index arithmetic in
  // TextsPointIntoTheArgumentVector depends on this.
  explicit command_line(const std::vector<std::string>& words) : argument_vector("daemon", words) {}
};

// Copies the command words up to the null pointer that ends the vector, so tests can compare text
// instead of addresses. A null command_argv gives an empty list. The words are read through the
// pointers in the options, so the command_line they came from must still be alive.
std::vector<std::string> command_of(const daemon_options& state) {
  std::vector<std::string> out;
  for (char** word = state.command_argv; word != nullptr && *word != nullptr; ++word) {
    out.emplace_back(*word);
  }
  return out;
}

// Takes the arguments by non-const reference so that a temporary can't be passed: the returned
// options hold pointers into the vector, which has to outlive them. Input that is refused ends the
// process inside parse_options, so such cases can only run under EXPECT_EXIT.
daemon_options parse(command_line& args) {
  daemon_options options;
  parse_options(&options, args.argc(), args.argv());
  return options;
}

TEST(DaemonStateTest, Defaults) {
  daemon_state state;
  const daemon_options& options = state.options;
  EXPECT_STREQ(options.syslog_tag, "daemon");
  EXPECT_FALSE(options.supervise);
  EXPECT_FALSE(options.chdir_to_root);
  EXPECT_FALSE(options.streams_to_null);
  EXPECT_EQ(options.restart_delay_secs, 1);
  EXPECT_EQ(options.output_mask, 3);
  EXPECT_EQ(options.syslog_priority, 5);
  EXPECT_EQ(options.syslog_facility, 24);
  EXPECT_FALSE(options.restart);
  EXPECT_FALSE(options.send_to_syslog);
  EXPECT_FALSE(options.reopen_on_sighup);
  EXPECT_EQ(options.stop_timeout_secs, 0);
  EXPECT_EQ(options.restart_max_delay_secs, 0);
  EXPECT_FALSE(options.timestamps);
  EXPECT_EQ(state.child.write_end, -1);
  EXPECT_EQ(state.child.output, nullptr);
  EXPECT_EQ(state.run, run_state::no_child);
  EXPECT_EQ(state.relay.file.writer.fd, -1);
  EXPECT_EQ(state.loop.epoll_fd, -1);
  EXPECT_EQ(state.loop.signal_fd, -1);
  for (int fd : state.loop.timer_fds) EXPECT_EQ(fd, -1);
  EXPECT_FALSE(state.restart.enabled);
  EXPECT_EQ(state.restart.next_delay_secs, 0);
  EXPECT_FALSE(state.stop_requested);
  for (const output_pipe& pipe : state.relay.pipes) EXPECT_EQ(pipe.fd, -1);
}

// One accepted command line and the whole state expected from it. The cases are filled by
// position, so the field order matters, and a new field belongs at the end with a default if the
// existing rows are to keep their meaning.
struct number_case {
  std::vector<std::string> words;
  int restart_delay;  // expected restart_delay_secs
  int mask;           // expected output_mask
  bool restart;
  bool supervise;
  // The options without a short letter, none of which asks for supervision.
  int stop_timeout = 0;
  int restart_max_delay = 0;
  bool timestamps = false;
};

class NumberRulesTest : public ::testing::TestWithParam<number_case> {};

// Every field is checked for every case, not just the one the option sets, so an option that
// disturbs another setting shows up. Each word list has to end with the single command "cmd".
TEST_P(NumberRulesTest, AcceptedValues) {
  command_line args(GetParam().words);
  daemon_options state = parse(args);
  EXPECT_EQ(state.restart_delay_secs, GetParam().restart_delay);
  EXPECT_EQ(state.output_mask, GetParam().mask);
  EXPECT_EQ(state.restart, GetParam().restart);
  EXPECT_EQ(state.supervise, GetParam().supervise);
  EXPECT_EQ(state.stop_timeout_secs, GetParam().stop_timeout);
  EXPECT_EQ(state.restart_max_delay_secs, GetParam().restart_max_delay);
  EXPECT_EQ(state.timestamps, GetParam().timestamps);
  // Shows that an option's separate argument was consumed: if the "10" of "--stop-timeout 10" were
  // left over, it would turn up as the command.
  EXPECT_EQ(command_of(state), std::vector<std::string>{"cmd"});
}

// The -R and -m numbers follow the C prefixes and ignore trailing text: "0x10" is 16, "010" is 8
// and "3abc" is 3. 4294967296 is 2^32, which would become 0 if cut to 32 bits, and the
// twenty-digit value doesn't fit in 64 bits either. A repeated option takes its last value, while
// -r after "-R 9" keeps the delay of 9. Both -r and -R turn on restart and supervision; the mask
// and the long-only options turn on neither.
INSTANTIATE_TEST_SUITE_P(
    Options, NumberRulesTest,
    ::testing::Values(
        number_case{{"-R", "5", "cmd"}, 5, 3, true, true},
        number_case{{"-R", "0x10", "cmd"}, 16, 3, true, true},
        number_case{{"-R", "010", "cmd"}, 8, 3, true, true},
        number_case{{"-R", "3abc", "cmd"}, 3, 3, true, true},
        number_case{{"-R", "5s", "cmd"}, 5, 3, true, true},
        // Past the int range the delay is held at the largest, not wrapped.
        number_case{{"-R", "4294967296", "cmd"}, INT_MAX, 3, true, true},
        number_case{{"-R", "99999999999999999999", "cmd"}, INT_MAX, 3, true, true},
        number_case{{"--restart-delay=7", "cmd"}, 7, 3, true, true},
        number_case{{"--restart-delay", "7", "cmd"}, 7, 3, true, true},
        number_case{{"-r", "cmd"}, 1, 3, true, true},
        number_case{{"-R", "9", "-r", "cmd"}, 9, 3, true, true},
        number_case{{"-m", "0", "cmd"}, 1, 0, false, false},
        number_case{{"-m", "1", "cmd"}, 1, 1, false, false},
        number_case{{"-m", "3", "cmd"}, 1, 3, false, false},
        number_case{{"-m", "2x", "cmd"}, 1, 2, false, false},
        number_case{{"--output-mask=1", "cmd"}, 1, 1, false, false},
        number_case{{"-m", "1", "-m", "2", "cmd"}, 1, 2, false, false},
        number_case{{"--stop-timeout=5", "cmd"}, 1, 3, false, false, 5},
        number_case{{"--stop-timeout", "10", "cmd"}, 1, 3, false, false, 10},
        number_case{{"--stop-timeout", "007", "-R", "2", "cmd"}, 2, 3, true, true, 7},
        number_case{{"--restart-max-delay=300", "cmd"}, 1, 3, false, false, 0, 300},
        number_case{{"--restart-max-delay", "007", "-R", "2", "cmd"}, 2, 3, true, true, 0, 7},
        // Past the int range held at the largest, as -R.
        number_case{{"--stop-timeout=99999999999", "cmd"}, 1, 3, false, false, INT_MAX},
        number_case{{"--timestamps", "cmd"}, 1, 3, false, false, 0, 0, true},
        number_case{{"--timestamps", "--stop-timeout=1", "--restart-max-delay=2",
                     "--stop-timeout=3", "cmd"},
                    1,
                    3,
                    false,
                    false,
                    3,
                    2,
                    true}));

// A command line that must end the process, with its exit status. The message is searched for
// within standard error, so it has to match the entire output only where it carries both ^ and $.
struct failure_case {
  std::vector<std::string> words;
  int status;
  const char* message;  // regular expression for standard error
};

class ParseFailureTest : public ::testing::TestWithParam<failure_case> {};

// EXPECT_EXIT runs the parse in a child process, so the exit doesn't end the test program. A parse
// that returns normally counts as a failure.
TEST_P(ParseFailureTest, ExitsWithMessageAndStatus) {
  // Has to come before the parse, because the expected messages begin with this name.
  report::set_program_name("daemon");
  command_line args(GetParam().words);
  EXPECT_EXIT(parse(args), ::testing::ExitedWithCode(GetParam().status), GetParam().message);
}

// The optional group lets a diagnostic ending in a newline come before the usage line. The
// brackets are escaped because they are literal text here, not a character class.
constexpr const char* USAGE = "^(.*\n)?usage: daemon \\[-cfHrS\\]";

// Status 6 is for bad numbers, 4 for a priority, 5 for a facility, 1 for usage errors and 0 for
// requested help. Mask 0 is accepted but "x" is not, so a text without digits must be told apart
// from a real zero. 4294967297 is 2^32 + 1 and would pass as mask 1 if it were cut to 32 bits
// before the range check. "-1" after -m is taken as its argument, not as another option. Syslog
// names are case-sensitive, so "NOTICE" fails.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseFailureTest,
    ::testing::Values(
        failure_case{{"-m", "4", "cmd"}, 6, "^daemon: unrecognized listening mask\n$"},
        failure_case{{"-m", "-1", "cmd"}, 6, "^daemon: unrecognized listening mask\n$"},
        failure_case{{"-m", "x", "cmd"}, 6, "^daemon: unrecognized listening mask\n$"},
        failure_case{{"-m", "4294967297", "cmd"}, 6, "^daemon: unrecognized listening mask\n$"},
        failure_case{{"-R", "0", "cmd"}, 6, "^daemon: invalid restart delay\n$"},
        failure_case{{"-R", "x", "cmd"}, 6, "^daemon: invalid restart delay\n$"},
        failure_case{{"-R", "-3", "cmd"}, 6, "^daemon: invalid restart delay\n$"},
        failure_case{{"--restart-delay=", "cmd"}, 6, "^daemon: invalid restart delay\n$"},
        // The long-only numbers take decimal digits and nothing else.
        failure_case{{"--stop-timeout=0", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{{"--stop-timeout=5s", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{{"--stop-timeout=-1", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{{"--stop-timeout= 5", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{{"--stop-timeout=+5", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{{"--stop-timeout=", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{{"--stop-timeout=0x10", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{{"--stop-timeout", "x", "cmd"}, 6, "^daemon: invalid stop timeout\n$"},
        failure_case{
            {"--restart-max-delay=0x10", "cmd"}, 6, "^daemon: invalid restart max delay\n$"},
        failure_case{
            {"--restart-max-delay", "x", "cmd"}, 6, "^daemon: invalid restart max delay\n$"},
        failure_case{
            {"--stop-timeout"}, 1, "option '--stop-timeout' requires an argument\nusage: daemon"},
        failure_case{{"--timestamps=yes", "cmd"},
                     1,
                     "option '--timestamps' doesn't allow an argument\nusage: daemon"},
        failure_case{{"-s", "bogus", "cmd"}, 4, "^daemon: unrecognized syslog priority\n$"},
        failure_case{{"-s", "NOTICE", "cmd"}, 4, "^daemon: unrecognized syslog priority\n$"},
        failure_case{{"-l", "LOCAL0", "cmd"}, 5, "^daemon: unrecognized syslog facility\n$"},
        failure_case{
            {"--syslog-facility", "", "cmd"}, 5, "^daemon: unrecognized syslog facility\n$"},
        failure_case{{"-r"}, 1, USAGE}, failure_case{{}, 1, USAGE}, failure_case{{"--"}, 1, USAGE},
        failure_case{{"-x", "cmd"}, 1, "invalid option -- 'x'\nusage: daemon"},
        failure_case{{"--bogus", "cmd"}, 1, "unrecognized option '--bogus'\nusage: daemon"},
        failure_case{{"-o"}, 1, "option requires an argument -- 'o'\nusage: daemon"},
        failure_case{{"-h"}, 0, USAGE}, failure_case{{"--help", "cmd"}, 0, USAGE}));

// Scanning stops at the first word that isn't an option. If it went on past "sleep", the command's
// own -r would be taken as the restart option and vanish from the command.
TEST(ParseOptionsTest, PlusEndsOptionsAtTheCommand) {
  command_line args({"-o", "out", "sleep", "-r", "5"});
  daemon_options state = parse(args);
  EXPECT_EQ(command_of(state), (std::vector<std::string>{"sleep", "-r", "5"}));
  EXPECT_FALSE(state.restart);
  EXPECT_STREQ(state.title, "sleep");
}

// After "--" even a word starting with a dash is the command, so "-r" becomes its first word and
// leaves restart off.
TEST(ParseOptionsTest, DoubleDashEndsOptions) {
  command_line args({"-p", "pid", "--", "-r", "5"});
  daemon_options state = parse(args);
  EXPECT_EQ(command_of(state), (std::vector<std::string>{"-r", "5"}));
  EXPECT_FALSE(state.restart);
}

// Most checks here compare addresses, not text: the options keep pointers into the vector and make
// no copies, so the vector must live as long as they are used.
TEST(ParseOptionsTest, TextsPointIntoTheArgumentVector) {
  command_line args({"--output-file=log", "--child-pidfile", "c.pid", "-P", "s.pid",
                     "--user=nobody", "--syslog-tag", "tag", "./bin/server", "arg"});
  daemon_options state = parse(args);
  char** argv = args.argv();
  // With the "=" form the value starts inside the same word: "--output-file=" is 14 characters, so
  // the pointer is argv[1] + 14, at "log". In the two-word form it is the start of the next word,
  // as with argv[3] below.
  EXPECT_EQ(state.output_file, argv[1] + std::string("--output-file=").size());
  EXPECT_EQ(state.child_pidfile, argv[3]);
  EXPECT_EQ(state.supervisor_pidfile, argv[5]);
  EXPECT_STREQ(state.user, "nobody");
  EXPECT_EQ(state.syslog_tag, argv[8]);
  // No -S is given; naming a tag is enough to turn syslog on.
  EXPECT_TRUE(state.send_to_syslog);
  // Words 1 to 8 are options and their arguments, so the command starts at index 9. It is the tail
  // of the same vector and shares its terminating null.
  EXPECT_EQ(state.command_argv, argv + 9);
  // Without -t the title is the command exactly as typed.
  EXPECT_EQ(state.title, argv[9]);
  EXPECT_TRUE(state.supervise);
}

// A command line with the supervision and syslog settings it should lead to. Rows that choose no
// facility or priority expect the defaults, 24 and 5.
struct flag_case {
  std::vector<std::string> words;
  bool supervise;
  bool send_to_syslog;
  int facility;
  int priority;
};

class SupervisionFlagTest : public ::testing::TestWithParam<flag_case> {};

TEST_P(SupervisionFlagTest, WhichOptionsSupervise) {
  command_line args(GetParam().words);
  daemon_options state = parse(args);
  EXPECT_EQ(state.supervise, GetParam().supervise);
  EXPECT_EQ(state.send_to_syslog, GetParam().send_to_syslog);
  EXPECT_EQ(state.syslog_facility, GetParam().facility);
  EXPECT_EQ(state.syslog_priority, GetParam().priority);
}

// The first row combines six options that must not supervise, so any one of them doing so fails
// it. The syslog options -S, -T, -l and -s turn on both supervision and syslog; -o, -p and -P turn
// on supervision alone. Facility values are multiples of eight: local7 is 23 * 8 = 184 and mark is
// 24 * 8 = 192. "none" is 16, outside the real priorities 0 to 7. With -s given twice the last
// wins, so 4 is expected and not the 3 of "error".
INSTANTIATE_TEST_SUITE_P(
    Options, SupervisionFlagTest,
    ::testing::Values(
        flag_case{{"-c", "-f", "-H", "-t", "x", "-u", "u", "-m", "1", "cmd"}, false, false, 24, 5},
        flag_case{{"-S", "cmd"}, true, true, 24, 5},
        flag_case{{"-T", "tag", "cmd"}, true, true, 24, 5},
        flag_case{{"-l", "mark", "cmd"}, true, true, 192, 5},
        flag_case{{"-l", "local7", "cmd"}, true, true, 184, 5},
        flag_case{{"--syslog-priority=none", "cmd"}, true, true, 24, 16},
        flag_case{{"-s", "error", "-s", "warn", "cmd"}, true, true, 24, 4},
        flag_case{{"-o", "f", "cmd"}, true, false, 24, 5},
        flag_case{{"-p", "f", "cmd"}, true, false, 24, 5},
        flag_case{{"-P", "f", "cmd"}, true, false, 24, 5}));

// -c appears twice, once bundled with -f, so a flag that toggled instead of being set would end up
// off.
TEST(ParseOptionsTest, FlagsOnceSetStaySet) {
  command_line args({"-cf", "-H", "-c", "cmd"});
  daemon_options state = parse(args);
  EXPECT_TRUE(state.chdir_to_root);
  EXPECT_TRUE(state.streams_to_null);
  EXPECT_TRUE(state.reopen_on_sighup);
}

// Each parse must start at the first word, whatever an earlier one in the same process left
// behind. The first result is read after the second parse, which shows that the two don't share
// storage.
TEST(ParseOptionsTest, ParsesAgainFromTheStart) {
  command_line first({"-o", "a", "cmd1"});
  daemon_options one = parse(first);
  command_line second({"-p", "b", "cmd2"});
  daemon_options two = parse(second);
  EXPECT_EQ(command_of(one), std::vector<std::string>{"cmd1"});
  EXPECT_EQ(command_of(two), std::vector<std::string>{"cmd2"});
  // The check that catches a stale position. The first parse ends at index 3, and resuming there
  // in the second vector would still find "cmd2" as the command, but "-p b" would have been
  // skipped.
  EXPECT_STREQ(two.child_pidfile, "b");
}

// A lookup gives -1 when nothing matches, which can't be confused with "kern" or "emerg", whose
// value is 0. Names must match in full and in case, so "war" and "Daemon" fail, while aliases such
// as "err" and "error" share a value.
TEST(SyslogTableTest, LookupsInTableOrder) {
  struct lookup_case {
    const syslog_name* table;
    const char* name;
    int value;
  };
  const lookup_case lookups[] = {
      {syslog_facility_table, "auth", 32},      {syslog_facility_table, "authpriv", 80},
      {syslog_facility_table, "console", 112},  {syslog_facility_table, "ntp", 96},
      {syslog_facility_table, "security", 104}, {syslog_facility_table, "mark", 192},
      {syslog_facility_table, "kern", 0},       {syslog_facility_table, "local0", 128},
      {syslog_facility_table, "Daemon", -1},    {syslog_facility_table, "", -1},
      {syslog_priority_table, "emerg", 0},      {syslog_priority_table, "panic", 0},
      {syslog_priority_table, "err", 3},        {syslog_priority_table, "error", 3},
      {syslog_priority_table, "none", 16},      {syslog_priority_table, "warning", 4},
      {syslog_priority_table, "notice", 5},     {syslog_priority_table, "war", -1},
  };
  for (const lookup_case& lookup : lookups) {
    // The name is added to the failure text because all lookups share this one line.
    EXPECT_EQ(syslog_lookup(lookup.table, lookup.name), lookup.value) << lookup.name;
  }
}

// The lookup is given only a pointer, so a null name has to mark the end of the table. The
// facility table has 24 entries before it and the priority table 12; adding a name moves the
// terminator, and both the index and the loop bound here must follow.
TEST(SyslogTableTest, TablesEndWithTerminator) {
  EXPECT_EQ(syslog_facility_table[24].name, nullptr);
  EXPECT_EQ(syslog_facility_table[24].value, -1);
  EXPECT_EQ(syslog_priority_table[12].name, nullptr);
  EXPECT_EQ(syslog_priority_table[12].value, -1);
  for (int i = 0; i < 24; ++i) EXPECT_NE(syslog_facility_table[i].value, -1);
  for (int i = 0; i < 12; ++i) EXPECT_NE(syslog_priority_table[i].value, -1);
}

// Both texts are whole lines that fit a terminal of 80 columns.
TEST(UsageTest, WholeLinesOfAtMost80Columns) {
  for (std::string_view text : {daemon_synopsis, daemon_option_help}) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& line : test_support::split_lines(std::string(text)))
      EXPECT_LE(line.size(), 80u) << line;
  }
}

const std::set<std::string> LONG_ONLY = {
    "--restart-max-delay", "--stop-timeout", "--timestamps", "--output-max-size", "--output-keep",
    "--output-stall",      "--foreground",   "--stop-group", "--version", "--ready-fd",
    "--keep-notify-socket"};
const std::set<std::string> LONG_ONLY_FLAGS = {"--timestamps", "--foreground", "--stop-group",
                                               "--version", "--keep-notify-socket"};

TEST(UsageTest, HelpColumns) {
  const std::vector<std::string> lines = test_support::split_lines(std::string(daemon_option_help));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.find_first_not_of(' ') == 34) {  // a description goes on under itself
      EXPECT_GT(i, 0u) << line;
      continue;
    }
    ASSERT_GT(line.size(), 34u) << line;
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(line.substr(0, 4), "  --") << line;
    EXPECT_EQ(line[22], ' ') << line;  // the long option fits its 21 columns
    // The short option starts column three; options without one leave it
    // empty, an argument staying in its column.
    std::string name = line.substr(2, line.find(' ', 2) - 2);
    if (LONG_ONLY.count(name) != 0) {
      EXPECT_EQ(line.substr(22, 4), "    ") << line;
      EXPECT_EQ(line[26], LONG_ONLY_FLAGS.count(name) != 0 ? ' ' : '<') << line;
    } else {
      EXPECT_EQ(line[23], '-') << line;
    }
    EXPECT_NE(line[34], ' ') << line;  // the description starts at 34
    EXPECT_EQ(line[33], ' ') << line;
  }
}

TEST(UsageTest, PrintsBothTexts) {
  report::set_program_name("daemon");  // the synopsis names the program as it was started
  // The synopsis (its words are the program tests' matter), then the help
  // whole, every character of it taken literally.
  std::string help_pattern;
  for (char c : daemon_option_help) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) help_pattern += '\\';
    help_pattern += c;
  }
  EXPECT_EXIT(print_usage(1), ::testing::ExitedWithCode(1),
              "^usage: daemon \\[[^$]*\n" + help_pattern + "$");
}

}  // namespace
