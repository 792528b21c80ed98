#include "install/metadata_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

using test_support::temp_dir;

// One entry: the settings that shape it, the call's arguments and the line
// it must give.
struct log_case {
  const char* name;
  // settings
  const char* dest_dir = nullptr;
  // Null means the setting was not given, and the expected line then has no uname field; the
  // group, flags and tags below follow the same rule.
  const char* owner = nullptr;
  const char* group = nullptr;
  // Expected in octal with a leading zero, so 04755 gives mode=04755, while zero gives the single
  // digit in mode=0.
  mode_t mode = 0755;
  bool preserve_times = false;
  const char* digest_name = nullptr;
  const char* flags = nullptr;
  const char* tags = nullptr;
  // call
  const char* path = "";
  // Only the file rows expect a size field: DirNeverHasSize passes 4096 and its line has none.
  const char* type = "file";
  // Chooses between passing TIMES and passing null; preserve_times is the separate setting, so the
  // table can try either one without the other.
  bool with_times = false;
  const char* link = nullptr;
  const char* digest = nullptr;
  // Needs a 64-bit off_t, since one row uses 5000000000, which is beyond the 32-bit range.
  off_t size = 0;
  // Held without the closing newline, which WritesTheLine adds before it compares.
  const char* expected = "";
};

// FileWithEveryField spells this text out again in its expected line, so the two must change
// together.
const char HEX[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Access time first, modification time second: only the second is logged.
const struct timespec TIMES[2] = {{1111111111, 999999999}, {1700000000, 5}};

// Designated initializers must follow the declaration order of log_case, and a member left out
// takes its default, so a row names only what it tests. The root is trimmed on whole path
// components: /stage comes off /stage/usr but not off /stagefoo/x. Path escapes have exactly three
// octal digits, which keeps a following digit separate: in "my file#1" the # is octal 043 and the
// 1 stays literal, giving \0431. Byte 0xe9 is 233, or 3*64 + 5*8 + 1, hence \351.
const log_case CASES[] = {
    // Each entry type, with every optional field it may carry.
    {.name = "FileWithEveryField",
     .dest_dir = "/stage",
     .owner = "root",
     .group = "wheel",
     .digest_name = "sha256",
     .tags = "package=runtime",
     .path = "/stage/usr/bin/tool",
     .with_times = true,
     .digest = HEX,
     .size = 512,
     .expected = "./usr/bin/tool type=file uname=root gname=wheel mode=0755 size=512 "
                 "sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad "
                 "tags=package=runtime"},
    {.name = "FileWithTimeBetweenSizeAndDigest",
     .owner = "root",
     .preserve_times = true,
     .digest_name = "md5",
     .flags = "uchg,nodump",
     .tags = "a,b",
     .path = "/usr/bin/tool",
     .with_times = true,
     .digest = "d41d8cd98f00b204e9800998ecf8427e",
     .size = 5000000000,
     .expected = "./usr/bin/tool type=file uname=root mode=0755 size=5000000000 "
                 "time=1700000000.000000005 md5=d41d8cd98f00b204e9800998ecf8427e "
                 "flags=uchg,nodump tags=a,b"},
    {.name = "FileOfZeroBytes", .path = "empty", .expected = "./empty type=file mode=0755 size=0"},
    {.name = "Dir",
     .dest_dir = "/stage",
     .preserve_times = true,
     .path = "/stage/usr/share/doc",
     .type = "dir",
     .expected = "./usr/share/doc type=dir mode=0755"},
    {.name = "DirNeverHasSize",
     .group = "staff",
     .path = "d",
     .type = "dir",
     .size = 4096,
     .expected = "./d type=dir gname=staff mode=0755"},
    {.name = "Link",
     .dest_dir = "/stage",
     .path = "/stage/usr/lib/libdemo.so",
     .type = "link",
     .link = "libdemo.so.1",
     .expected = "./usr/lib/libdemo.so type=link mode=0755 link=libdemo.so.1"},
    {.name = "LinkWithFlagsAndTags",
     .flags = "nodump",
     .tags = "t",
     .path = "l",
     .type = "link",
     .link = "/abs/target",
     .expected = "./l type=link mode=0755 link=/abs/target flags=nodump tags=t"},
    // Times are written only under -p, and only when the caller passes them.
    {.name = "TimesWithoutPreserve",
     .path = "f",
     .with_times = true,
     .size = 1,
     .expected = "./f type=file mode=0755 size=1"},
    {.name = "PreserveWithoutTimes",
     .preserve_times = true,
     .path = "f",
     .size = 1,
     .expected = "./f type=file mode=0755 size=1"},
    // A digest needs both the text and the -h name.
    {.name = "DigestTextWithoutName",
     .path = "f",
     .digest = HEX,
     .expected = "./f type=file mode=0755 size=0"},
    {.name = "DigestNameWithoutText",
     .digest_name = "none",
     .path = "f",
     .expected = "./f type=file mode=0755 size=0"},
    // Modes.
    {.name = "SetUserIdMode",
     .mode = 04755,
     .path = "f",
     .expected = "./f type=file mode=04755 size=0"},
    {.name = "ZeroMode", .mode = 0, .path = "f", .expected = "./f type=file mode=0 size=0"},
    // Trimming the destination root and leading slashes.
    {.name = "RootPrefixOfALongerName",
     .dest_dir = "/stage",
     .path = "/stagefoo/x",
     .type = "dir",
     .expected = "./stagefoo/x type=dir mode=0755"},
    {.name = "PathIsTheRoot",
     .dest_dir = "/stage",
     .path = "/stage",
     .type = "dir",
     .expected = ". type=dir mode=0755"},
    {.name = "RootWithTrailingSlash",
     .dest_dir = "/stage/",
     .path = "/stage/usr",
     .type = "dir",
     .expected = "./usr type=dir mode=0755"},
    // The root and the path compared in normal form.
    {.name = "RootWithDotSlash",
     .dest_dir = "./ds",
     .path = "ds/usr/a",
     .expected = "./usr/a type=file mode=0755 size=0"},
    {.name = "PathWithDotSlash",
     .dest_dir = "ds/",
     .path = "./ds/./usr//a",
     .expected = "./usr/a type=file mode=0755 size=0"},
    {.name = "RootIsTheCurrentDirectory",
     .dest_dir = ".",
     .path = "./usr/a",
     .expected = "./usr/a type=file mode=0755 size=0"},
    {.name = "RootIsTheFileSystemRoot",
     .dest_dir = "/",
     .path = "/usr/a",
     .expected = "./usr/a type=file mode=0755 size=0"},
    {.name = "RootThenSlashes",
     .dest_dir = "/stage",
     .path = "/stage//usr",
     .type = "dir",
     .expected = "./usr type=dir mode=0755"},
    {.name = "AllLeadingSlashes",
     .path = "///usr//bin",
     .type = "dir",
     .expected = "./usr//bin type=dir mode=0755"},
    {.name = "OnlySlashes", .path = "/", .type = "dir", .expected = ". type=dir mode=0755"},
    {.name = "Relative",
     .dest_dir = "/stage",
     .path = "usr/bin/x",
     .type = "dir",
     .expected = "./usr/bin/x type=dir mode=0755"},
    // Encoding: the path in octal, the link target in C style.
    {.name = "PathSpaceAndHash",
     .path = "my file#1",
     .type = "dir",
     .expected = "./my\\040file\\0431 type=dir mode=0755"},
    {.name = "PathTabNewlineBackslash",
     .path = "a\tb\nc\\d",
     .type = "dir",
     .expected = "./a\\011b\\012c\\134d type=dir mode=0755"},
    {.name = "PathControlAndEightBit",
     .path = "x\x01y\xe9z\x7f",
     .type = "dir",
     .expected = "./x\\001y\\351z\\177 type=dir mode=0755"},
    {.name = "LinkSpaceTabNewline",
     .path = "l",
     .type = "link",
     .link = "a b\tc\nd",
     .expected = "./l type=link mode=0755 link=a\\sb\\tc\\nd"},
    // The buffer is sized by the longer of path and link target.
    {.name = "LinkLongerThanPath",
     .path = "l",
     .type = "link",
     .link = "          ",
     .expected = "./l type=link mode=0755 link=\\s\\s\\s\\s\\s\\s\\s\\s\\s\\s"},
};

class LogEntry : public testing::TestWithParam<log_case> {
 protected:
  // GoogleTest builds a new fixture for each case, so each log starts absent and the whole file
  // can be compared with one line.
  temp_dir dir_;
};

TEST_P(LogEntry, WritesTheLine) {
  const log_case& c = GetParam();
  const std::string log_path = dir_ / "log";
  install_settings state;
  state.log.path = log_path.c_str();
  state.log.file = std::fopen(log_path.c_str(), "a");
  ASSERT_NE(state.log.file, nullptr);
  state.log.dest_dir = c.dest_dir;
  state.log.owner_name = c.owner;
  state.log.group_name = c.group;
  state.preserve_times = c.preserve_times;
  state.log.digest_name = c.digest_name;
  std::string flags = c.flags != nullptr ? c.flags : "";
  state.log.file_flags_text = c.flags != nullptr ? flags.data() : nullptr;
  state.log.tags = c.tags;

  write_log_entry(state, {.path = c.path,
                          .type = c.type,
                          .mode = c.mode,
                          .times = c.with_times ? TIMES : nullptr,
                          .link_target = c.link,
                          .digest_text = c.digest,
                          .size = c.size});
  std::fclose(state.log.file);
  EXPECT_EQ(test_support::read_file(log_path), std::string(c.expected) + "\n");
}

// GoogleTest needs parameter names that are unique and made of letters, digits and underscores, so
// new rows in CASES must keep to that form.
INSTANTIATE_TEST_SUITE_P(Entries, LogEntry, testing::ValuesIn(CASES), test_support::case_name());

TEST(LogEntryAppend, EntriesFollowEarlierContents) {
  temp_dir dir;
  const std::string log_path = dir / "log";
  test_support::write_file(log_path, "# earlier\n");
  install_settings state;
  state.log.path = log_path.c_str();
  state.log.file = std::fopen(log_path.c_str(), "a");
  ASSERT_NE(state.log.file, nullptr);
  write_log_entry(state, {.path = "a", .type = "dir"});
  write_log_entry(state, {.path = "b", .type = "dir"});
  // Each entry is flushed at once, before the stream is closed.
  EXPECT_EQ(test_support::read_file(log_path),
            "# earlier\n./a type=dir mode=0755\n./b type=dir mode=0755\n");
  std::fclose(state.log.file);
}

// A log whose lock cannot be taken: the run ends naming the log, and no
// entry is written.
TEST(LogEntryLock, FailureEndsTheRunAndSkipsTheEntry) {
  temp_dir dir;
  const std::string log_path = dir / "log";
  test_support::write_file(log_path, "");
  install_settings state;
  state.log.path = log_path.c_str();
  // A write lock needs a descriptor open for writing.
  state.log.file = std::fopen(log_path.c_str(), "r");
  ASSERT_NE(state.log.file, nullptr);
  const log_entry entry{.path = "a", .type = "dir"};
  EXPECT_EXIT(write_log_entry(state, entry), testing::ExitedWithCode(71),
              "can't lock " + log_path + ": Bad file descriptor\n");
  std::fclose(state.log.file);
  EXPECT_EQ(test_support::read_file(log_path), "");
}

// Owner, group, tags and flags texts are encoded like the paths: a newline
// in one of them cannot start another entry.
TEST(LogEntryValues, EveryValueIsEncoded) {
  temp_dir dir;
  const std::string log_path = dir / "log";
  install_settings state;
  state.log.path = log_path.c_str();
  state.log.file = std::fopen(log_path.c_str(), "a");
  ASSERT_NE(state.log.file, nullptr);
  state.log.owner_name = "a b";
  state.log.group_name = "g\n./x type=file mode=04755";
  state.log.tags = "t\tu#v";
  std::string flags = "nodump uappnd";
  state.log.file_flags_text = flags.data();
  write_log_entry(state, {.path = "f", .type = "file", .size = 3});
  std::fclose(state.log.file);
  EXPECT_EQ(test_support::read_file(log_path),
            "./f type=file uname=a\\040b gname=g\\012./x\\040type=file\\040mode=04755 "
            "mode=0755 size=3 flags=nodump\\040uappnd tags=t\\011u\\043v\n");
}

// Two processes append long entries to one log at once: each entry is larger
// than the stream's buffer, so it reaches the file in several writes, and only
// the lock keeps them from interleaving.
TEST(LogEntryLock, TwoProcessesAppendingKeepEveryLineWhole) {
  temp_dir dir;
  const std::string log_path = dir / "log";
  constexpr int ENTRIES = 200;
  constexpr std::size_t NAME_LENGTH = 20000;

  pid_t children[2] = {-1, -1};
  for (int which = 0; which < 2; ++which) {
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      install_settings state;
      state.log.path = log_path.c_str();
      state.log.file = std::fopen(log_path.c_str(), "a");
      if (state.log.file == nullptr) _exit(2);
      const std::string stem(NAME_LENGTH, which == 0 ? 'a' : 'b');
      for (int i = 0; i < ENTRIES; ++i) {
        const std::string path = "/" + stem + "-" + std::to_string(i);
        write_log_entry(state, {.path = path.c_str(), .type = "file", .size = i});
      }
      _exit(std::fclose(state.log.file) == 0 ? 0 : 3);
    }
    children[which] = pid;
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::istringstream lines(test_support::read_file(log_path));
  std::map<std::string, int> seen;
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_GT(line.size(), 2 + NAME_LENGTH) << "line " << count;
    const char letter = line[2];
    const std::string stem(NAME_LENGTH, letter);
    const auto dash = 2 + NAME_LENGTH;
    ASSERT_EQ(line.compare(0, dash, "./" + stem), 0) << "line " << count << " is mixed";
    const std::string index = line.substr(dash + 1, line.find(' ') - dash - 1);
    ASSERT_EQ(line, "./" + stem + "-" + index + " type=file mode=0755 size=" + index)
        << "line " << count;
    ++seen[std::string(1, letter) + index];
  }
  EXPECT_EQ(count, 2 * ENTRIES);
  EXPECT_EQ(seen.size(), 2u * ENTRIES);
}

}  // namespace
