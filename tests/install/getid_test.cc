// The scanners of dbdir/group and dbdir/master.passwd, on small files.
#include "install/getid.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names
using test_support::temp_dir;
using test_support::write_file;

struct group_entry {
  std::string name;
  std::string password;
  gid_t gid;
  std::vector<std::string> members;
};

struct user_entry {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::string gecos;
  std::string dir;
  std::string shell;
};

// The record is overwritten by the next scan: copy it out at once.
std::optional<group_entry> copy_group(const group* record) {
  if (record == nullptr) return std::nullopt;
  group_entry entry{record->gr_name, record->gr_passwd, record->gr_gid, {}};
  for (char** member = record->gr_mem; *member != nullptr; ++member)
    entry.members.emplace_back(*member);
  return entry;
}

std::optional<user_entry> copy_user(const passwd* record) {
  if (record == nullptr) return std::nullopt;
  return user_entry{record->pw_name,  record->pw_uid, record->pw_gid,
                    record->pw_gecos, record->pw_dir, record->pw_shell};
}

// A dbdir with both files; the databases are opened from it.
class Databases : public testing::Test {
 protected:
  void use(const std::string& group_text, const std::string& passwd_text) {
    write_file(dir_ / "group", group_text);
    write_file(dir_ / "master.passwd", passwd_text);
    // The files are open even when the name cache refuses the registration;
    // the registration itself is checked in its own test.
    open_user_group_databases(db_, dir_.path().c_str());
  }

  temp_dir dir_;
  user_databases db_;
};

struct group_case {
  const char* what;
  std::string text;
  const char* name;  // looked up by name
  bool found;
  gid_t gid;
  std::vector<std::string> members;
};

class GroupLines : public Databases, public testing::WithParamInterface<group_case> {};

TEST_P(GroupLines, ByName) {
  const group_case& c = GetParam();
  use(c.text, "");
  auto entry = copy_group(group_db_by_name(db_, c.name));
  ASSERT_EQ(entry.has_value(), c.found) << c.what;
  if (!c.found) return;
  EXPECT_EQ(entry->name, c.name);
  EXPECT_EQ(entry->gid, c.gid);
  EXPECT_EQ(entry->members, c.members);
}

std::string line_of_length(const std::string& head, std::size_t length) {
  std::string line = head;
  line.resize(length, 'm');  // one long member
  return line + "\n";
}

// Distinct two-character names, so 250 members still fit one line.
std::string member_name(int i) {
  constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  return {digits[i / 36], digits[i % 36]};
}

std::string many_members(int count) {
  std::string line = "big:x:30:";
  for (int i = 0; i < count; ++i) line += (i == 0 ? "" : ",") + member_name(i);
  return line + "\n";
}

std::vector<std::string> member_names(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(member_name(i));
  return names;
}

const group_case group_cases[] = {
    {"members split at commas", "staff:x:20:alice,bob\n", "staff", true, 20, {"alice", "bob"}},
    {"empty list after the colon", "staff:x:20:\n", "staff", true, 20, {}},
    {"no list, newline after the gid", "staff:x:20\n", "staff", true, 20, {}},
    {"no gid field", "staff:x\n", "staff", false, 0, {}},
    {"a space ends the list", "staff:x:20:alice, bob\n", "staff", true, 20, {"alice"}},
    {"empty members left out", "staff:x:20:,alice,,bob,\n", "staff", true, 20, {"alice", "bob"}},
    {"a tab belongs to the name", "staff:x:20:al\tice\n", "staff", true, 20, {"al\tice"}},
    {"199 of 250 members", many_members(250), "big", true, 30, member_names(199)},
    {"exactly 199 members", many_members(199), "big", true, 30, member_names(199)},
    {"comment line", "#staff:x:20:\n", "#staff", false, 0, {}},
    {"space before # is no comment", " #staff:x:21:\n", " #staff", true, 21, {}},
    {"gid with trailing letter", "staff:x:20x:\nstaff:x:22:\n", "staff", true, 22, {}},
    {"empty gid reads as 0", "wheel:*::root\n", "wheel", true, 0, {"root"}},
    {"gid beyond the id type", "staff:x:4294967316:\n", "staff", false, 0, {}},
    {"names compared exactly", "Staff:x:20:\nstaffs:x:21:\n", "staff", false, 0, {}},
    {"first match wins", "staff:x:20:a\nstaff:x:21:b\n", "staff", true, 20, {"a"}},
    {"last line without newline", "other:x:1:\nstaff:x:20:", "staff", false, 0, {}},
    {"too long a line, then a good one",
     line_of_length("staff:x:20:", 1023) + "staff:x:23:\n",
     "staff",
     true,
     23,
     {}},
    {"the tail of a long line is not a line",
     line_of_length("other:x:1:", 1023 + 11).replace(1023, 11, "staff:x:24:") + "good:x:2:\n",
     "staff",
     false,
     0,
     {}},
    {"a line of 1022 and its newline fits",
     line_of_length("staff:x:25:", 1022),
     "staff",
     true,
     25,
     {std::string(1022 - 11, 'm')}},
    {"text cut by a NUL byte before the newline",
     std::string("staff:x:20\0:a\n", 14) + "staff:x:26:b\n",
     "staff",
     true,
     26,
     {"b"}},
    {"a line with a NUL byte keeps the next line",
     std::string("bad\0line\n", 9) + "staff:x:27:c\n",
     "staff",
     true,
     27,
     {"c"}},
};

INSTANTIATE_TEST_SUITE_P(Table, GroupLines, testing::ValuesIn(group_cases));

TEST_F(Databases, EveryLookupStartsOverAtTheFirstLine) {
  use("staff:x:20:\nstaff:x:21:\n", "");
  ASSERT_NE(group_db_by_name(db_, "staff"), nullptr);
  EXPECT_EQ(copy_group(group_db_by_name(db_, "staff"))->gid, 20u) << "a lookup starts over";
}

struct user_case {
  const char* what;
  std::string text;
  const char* name;
  bool found;
  user_entry expected;
};

class UserLines : public Databases, public testing::WithParamInterface<user_case> {};

// The lookup of c.name in the open user database finds what c expects.
void expect_user(user_databases& db, const user_case& c) {
  auto entry = copy_user(user_db_by_name(db, c.name));
  ASSERT_EQ(entry.has_value(), c.found) << c.what;
  if (!c.found) return;
  EXPECT_EQ(entry->name, c.expected.name);
  EXPECT_EQ(entry->uid, c.expected.uid);
  EXPECT_EQ(entry->gid, c.expected.gid);
  EXPECT_EQ(entry->gecos, c.expected.gecos);
  EXPECT_EQ(entry->dir, c.expected.dir);
  EXPECT_EQ(entry->shell, c.expected.shell);
}

TEST_P(UserLines, ByName) {
  use("", GetParam().text);
  expect_user(db_, GetParam());
}

const user_case user_cases[] = {
    {"ten fields",
     "bin:*:3:7:daemon:0:0:Binaries:/bin:/sbin/nologin\n",
     "bin",
     true,
     {"bin", 3, 7, "Binaries", "/bin", "/sbin/nologin"}},
    {"eleven fields",
     "bin:*:3:7::0:0:Binaries:/bin:/sbin/nologin:extra\n",
     "bin",
     true,
     {"bin", 3, 7, "Binaries", "/bin", "/sbin/nologin"}},
    {"twelve fields", "bin:*:3:7::0:0:Binaries:/bin:/sbin/nologin:extra:more\n", "bin", false, {}},
    {"nine fields: empty shell",
     "bin:*:3:7::0:0:Binaries:/bin\n",
     "bin",
     true,
     {"bin", 3, 7, "Binaries", "/bin", ""}},
    {"eight fields", "bin:*:3:7::0:0:Binaries\n", "bin", false, {}},
    {"four fields", "bin:*:3:7\n", "bin", false, {}},
    {"uid with trailing letter", "bin:*:3a:7::0:0:g:/bin:/sh\n", "bin", false, {}},
    {"gid with trailing letter", "bin:*:3:7a::0:0:g:/bin:/sh\n", "bin", false, {}},
    {"empty ids read as 0",
     "toor:*:::::::/root:/bin/sh\n",
     "toor",
     true,
     {"toor", 0, 0, "", "/root", "/bin/sh"}},
    {"uid beyond the id type", "bin:*:4294967299:7::0:0:g:/bin:/sh\n", "bin", false, {}},
    {"comment line", "#bin:*:3:7::0:0:g:/bin:/sh\n", "#bin", false, {}},
    {"last line without newline", "bin:*:3:7::0:0:g:/bin:/sh", "bin", false, {}},
    {"first match wins",
     "u:*:1:1::0:0:first:/a:/sh\nu:*:2:2::0:0:second:/b:/sh\n",
     "u",
     true,
     {"u", 1, 1, "first", "/a", "/sh"}},
    {"too long a line, then a good one",
     line_of_length("u:*:1:1::0:0:", 1100) + "u:*:2:2::0:0:good:/b:/sh\n",
     "u",
     true,
     {"u", 2, 2, "good", "/b", "/sh"}},
    {"a NUL byte ends the home field",
     std::string("u:*:1:1::0:0:g:/a\0:/sh\n", 23) + "u:*:2:2::0:0:next:/b:/sh\n",
     "u",
     true,
     {"u", 2, 2, "next", "/b", "/sh"}},
};

INSTANTIATE_TEST_SUITE_P(Table, UserLines, testing::ValuesIn(user_cases));

// A Linux system's passwd, read where there is no master.passwd: seven
// fields (no login class, change or expiry time), the same rules otherwise.
class LinuxUserLines : public Databases, public testing::WithParamInterface<user_case> {};

TEST_P(LinuxUserLines, ByName) {
  write_file(dir_ / "group", "");
  write_file(dir_ / "passwd", GetParam().text);
  open_user_group_databases(db_, dir_.path().c_str());
  expect_user(db_, GetParam());
}

const user_case linux_user_cases[] = {
    {"seven fields",
     "bin:x:2:2:bin:/bin:/usr/sbin/nologin\n",
     "bin",
     true,
     {"bin", 2, 2, "bin", "/bin", "/usr/sbin/nologin"}},
    {"eight fields",
     "bin:x:2:2:bin:/bin:/sh:extra\n",
     "bin",
     true,
     {"bin", 2, 2, "bin", "/bin", "/sh"}},
    {"nine fields", "bin:x:2:2:bin:/bin:/sh:extra:more\n", "bin", false, {}},
    {"six fields: empty shell",
     "bin:x:2:2:bin:/bin\n",
     "bin",
     true,
     {"bin", 2, 2, "bin", "/bin", ""}},
    {"five fields", "bin:x:2:2:bin\n", "bin", false, {}},
    {"uid with trailing letter", "bin:x:2a:2:bin:/bin:/sh\n", "bin", false, {}},
    {"comment line", "#bin:x:2:2:bin:/bin:/sh\n", "#bin", false, {}},
    {"first match wins",
     "u:x:1:1:first:/a:/sh\nu:x:2:2:second:/b:/sh\n",
     "u",
     true,
     {"u", 1, 1, "first", "/a", "/sh"}},
};

INSTANTIATE_TEST_SUITE_P(Table, LinuxUserLines, testing::ValuesIn(linux_user_cases));

TEST_F(Databases, RecordFieldsBeyondTheFileStayZero) {
  use("", "bin:*:3:7:class:5:6:g:/bin:/sh\n");
  passwd* record = user_db_by_name(db_, "bin");
  ASSERT_NE(record, nullptr);
  EXPECT_STREQ(record->pw_passwd, "*");
  // Login class and times are checked for presence, not kept: the gecos
  // field must not have picked them up.
  EXPECT_STREQ(record->pw_gecos, "g");
}

TEST_F(Databases, SecondOpenReplacesTheFirst) {
  use("first:x:1:\n", "first:*:1:1::0:0::/h:/sh\n");
  temp_dir other;
  write_file(other / "group", "second:x:2:\n");
  write_file(other / "master.passwd", "second:*:2:2::0:0::/h:/sh\n");
  open_user_group_databases(db_, other.path().c_str());
  EXPECT_FALSE(group_db_by_name(db_, "first"));
  EXPECT_FALSE(user_db_by_name(db_, "first"));
  EXPECT_TRUE(group_db_by_name(db_, "second"));
  EXPECT_TRUE(user_db_by_name(db_, "second"));
}

TEST_F(Databases, OpenSucceedsAndAnswersByName) {
  write_file(dir_ / "group", "dbgroup:x:4321:\n");
  write_file(dir_ / "master.passwd", "dbuser:*:1234:4321::0:0::/h:/sh\n");
  ASSERT_EQ(open_user_group_databases(db_, dir_.path().c_str()), 0);
  ASSERT_NE(user_db_by_name(db_, "dbuser"), nullptr);
  ASSERT_NE(group_db_by_name(db_, "dbgroup"), nullptr);
  EXPECT_EQ(user_db_by_name(db_, "dbuser")->pw_uid, 1234u);
  EXPECT_EQ(group_db_by_name(db_, "dbgroup")->gr_gid, 4321u);
  // The system's names are not asked.
  EXPECT_EQ(user_db_by_name(db_, "root"), nullptr);
}

struct open_failure_case {
  const char* what;
  bool with_group;
  bool with_passwd;
  const char* named;      // the file the warning names
  const char* not_named;  // a file it must not name
};

class OpenFailure : public testing::TestWithParam<open_failure_case> {};

TEST_P(OpenFailure, WarnsAboutTheMissingFileAndFails) {
  const open_failure_case& c = GetParam();
  temp_dir dir;
  if (c.with_group) write_file(dir / "group", "staff:x:20:\n");
  if (c.with_passwd) write_file(dir / "master.passwd", "u:*:1:1::0:0::/h:/sh\n");
  user_databases db;
  testing::internal::CaptureStderr();
  EXPECT_EQ(open_user_group_databases(db, dir.path().c_str()), -1);
  std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_NE(warning.find("Can't open `" + (dir / c.named) + "'"), std::string::npos) << warning;
  EXPECT_EQ(warning.find(c.not_named), std::string::npos) << warning;
}

const open_failure_case open_failure_cases[] = {
    // Neither master.passwd nor passwd: the second is the one last tried.
    {"no user database", true, false, "passwd", "/group'"},
    {"no group: master.passwd not tried", false, true, "group", "master.passwd"},
};

INSTANTIATE_TEST_SUITE_P(Table, OpenFailure, testing::ValuesIn(open_failure_cases));

}  // namespace
