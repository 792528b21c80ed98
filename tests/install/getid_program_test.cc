// install -N on the built program: -o and -g resolved from dbdir/group and
// dbdir/master.passwd instead of the system's databases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::run_result;
using test_support::temp_dir;
using test_support::write_file;

// Beside one usable group, the text holds lines that must not match: a comment, and a gid of 12x
// that is not a number. The name dbgrp appears twice, and the tests expect the first gid, 4242,
// not 4243.
constexpr const char* group_text =
    "# comment:x:1:\n"
    "broken:x:12x:\n"
    "dbgrp:x:4242:dbusr\n"
    "dbgrp:x:4243:\n";
// Ten-field lines. If the commented-out line were read as an entry for dbusr, the uid would come
// out as 1 instead of 4343.
constexpr const char* passwd_text =
    "#dbusr:*:1:1::0:0::/h:/bin/sh\n"
    "dbusr:*:4343:4242::0:0:Test User:/home/dbusr:/bin/sh\n"
    "other:*:4344:4242::0:0::/:/bin/sh\n";

// The databases and the files being installed live in separate temporary directories, new for each
// test, so the bare names src and tgt refer to the work directory and dbdir is reached only
// through -N.
class DatabasesProgram : public testing::Test {
 protected:
  DatabasesProgram() {
    write_file(db_ / "group", group_text);
    write_file(db_ / "master.passwd", passwd_text);
    // Nine bytes with the newline, which is the size the log test expects.
    write_file(work_ / "src", "contents\n");
  }

  run_result install(const std::vector<std::string>& args) {
    return test_support::run_install(work_.path(), args);
  }

  // A failed lstat is recorded with EXPECT_EQ, since ASSERT_EQ cannot be used in a function that
  // returns a value. The caller then gets a zeroed struct, so uid and gid read as 0.
  struct stat status_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  temp_dir db_;
  temp_dir work_;
};

struct owner_case {
  const char* what;
  std::vector<std::string> args;  // "DB" is the dbdir; the target is "tgt"
  uid_t uid;
  gid_t gid;
};

class ResolvedFromDbdir : public DatabasesProgram,
                          public testing::WithParamInterface<owner_case> {};

TEST_P(ResolvedFromDbdir, OwnerAndGroupOfTheInstalledFile) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "changing owners needs root";
  const owner_case& c = GetParam();
  std::vector<std::string> args;
  // The path of db_ exists only once the fixture is built, while the table is static, so the
  // placeholder is swapped for the path here.
  for (const std::string& arg : c.args) args.push_back(arg == "DB" ? db_.path() : arg);
  run_result run = install(args);
  ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
  EXPECT_EQ(run.err, "");
  struct stat st = status_of(work_ / "tgt");
  EXPECT_EQ(st.st_uid, c.uid) << c.what;
  EXPECT_EQ(st.st_gid, c.gid) << c.what;
}

// With -N last, the names come before the option that says where to find them, so they can only be
// resolved after all options are read. The user other has login group 4242, yet gid 0 is expected:
// -o alone does not bring the group along. The ids 4500 and 4501 are in neither text and are taken
// as plain numbers.
const owner_case owner_cases[] = {
    {"-N first", {"-N", "DB", "-o", "dbusr", "-g", "dbgrp", "src", "tgt"}, 4343, 4242},
    {"-N last", {"-o", "dbusr", "-g", "dbgrp", "-N", "DB", "src", "tgt"}, 4343, 4242},
    {"later user line", {"-N", "DB", "-o", "other", "src", "tgt"}, 4344, 0},
    {"numbers still taken", {"-N", "DB", "-o", "4500", "-g", "4501", "src", "tgt"}, 4500, 4501},
    {"directory mode", {"-d", "-N", "DB", "-o", "dbusr", "-g", "dbgrp", "tgt"}, 4343, 4242},
};

INSTANTIATE_TEST_SUITE_P(Table, ResolvedFromDbdir, testing::ValuesIn(owner_cases));

struct refusal_case {
  const char* what;
  std::vector<std::string> args;
  std::string err;
};

class NotInDbdir : public DatabasesProgram, public testing::WithParamInterface<refusal_case> {};

// Needs no root, because the run must stop at the unknown name, before tgt is created.
TEST_P(NotInDbdir, SystemNamesAreNotConsulted) {
  const refusal_case& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(arg == "DB" ? db_.path() : arg);
  run_result run = install(args);
  EXPECT_EQ(run.status, 1) << c.what;
  EXPECT_EQ(run.err, c.err) << c.what;
  EXPECT_FALSE(test_support::path_exists(work_ / "tgt"));
}

// The name root is in neither text, so finding it would mean a fallback to the system's databases.
// The names #dbusr and broken do stand in the texts, but on lines that must be skipped.
const refusal_case refusal_cases[] = {
    {"system group", {"-N", "DB", "-g", "root", "src", "tgt"}, "install: unknown group root\n"},
    {"system user", {"-N", "DB", "-o", "root", "src", "tgt"}, "install: unknown user root\n"},
    {"commented-out user",
     {"-N", "DB", "-o", "#dbusr", "src", "tgt"},
     "install: unknown user #dbusr\n"},
    {"malformed group line",
     {"-N", "DB", "-g", "broken", "src", "tgt"},
     "install: unknown group broken\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, NotInDbdir, testing::ValuesIn(refusal_cases));

// The group dbgrp exists only in the first directory, so failing to find it shows that a second -N
// replaces the first and does not add to it.
TEST_F(DatabasesProgram, SecondDbdirReplacesTheFirst) {
  temp_dir second;
  write_file(second / "group", "secondgrp:x:4600:\n");
  write_file(second / "master.passwd", "seconduser:*:4601:4600::0:0::/:/bin/sh\n");

  run_result run = install({"-N", db_.path(), "-N", second.path(), "-g", "dbgrp", "src", "tgt"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "install: unknown group dbgrp\n");

  // The refusal above can be checked by any user; only the part that gives the file away is
  // skipped.
  if (!test_support::running_as_root()) GTEST_SKIP() << "changing owners needs root";
  run = install(
      {"-N", db_.path(), "-N", second.path(), "-o", "seconduser", "-g", "secondgrp", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st = status_of(work_ / "tgt");
  EXPECT_EQ(st.st_uid, 4601u);
  EXPECT_EQ(st.st_gid, 4600u);
}

TEST_F(DatabasesProgram, LogNamesTheTextsGiven) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "changing owners needs root";
  run_result run = install(
      {"-N", db_.path(), "-M", "log", "-o", "dbusr", "-g", "dbgrp", "-m", "644", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The log keeps the names as typed, not 4343 and 4242, and writes mode 644 with a leading zero.
  EXPECT_EQ(read_file(work_ / "log"), "./tgt type=file uname=dbusr gname=dbgrp mode=0644 size=9\n");
}

// A Linux system's files: passwd in its seven-field form when there is no
// master.passwd, with the same skip rules and the first match winning.
TEST(LinuxDatabases, SevenFieldPasswdResolvesOwnersWithGroup) {
  temp_dir db;
  temp_dir work;
  write_file(db / "group", "_chrony:x:118:\n");
  // Two lines must be skipped, one commented out and one with uid 12x. Of the two valid _chrony
  // lines the first wins, giving 109 and not 110.
  write_file(db / "passwd",
             "#_chrony:x:1:1::/:/bin/sh\n"
             "broken:x:12x:118::/:/bin/sh\n"
             "_chrony:x:109:118:Chrony daemon,,,:/var/lib/chrony:/usr/sbin/nologin\n"
             "_chrony:x:110:118::/:/bin/sh\n");
  write_file(work / "src", "contents\n");
  // With -U no owner is applied, so this run works for any user; the resolved ids are checked on
  // tgt2, as root.
  run_result run = test_support::run_install(
      work.path(),
      {"-U", "-M", "log", "-N", db.path(), "-o", "_chrony", "-g", "_chrony", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  if (test_support::running_as_root()) {
    run = test_support::run_install(
        work.path(), {"-N", db.path(), "-o", "_chrony", "-g", "_chrony", "src", "tgt2"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(::stat((work / "tgt2").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 109u);
    EXPECT_EQ(st.st_gid, 118u);
  }
  // The ten-field file wins where both are there.
  write_file(db / "master.passwd", "_chrony:*:4343:118::0:0::/:/bin/sh\n");
  // The seven-field passwd is still there and would give 109, so 4343 can only come from
  // master.passwd.
  if (test_support::running_as_root()) {
    run = test_support::run_install(work.path(), {"-N", db.path(), "-o", "_chrony", "src", "tgt3"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(::stat((work / "tgt3").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4343u);
  }
}

struct unusable_case {
  const char* what;
  bool with_group;
  bool with_passwd;
  const char* missing;  // the file the warning names
};

class UnusableDbdir : public testing::TestWithParam<unusable_case> {};

// Neither -o nor -g is given, so an unusable dbdir is an error even when no name needs looking up.
// The status is 71, against 1 for an unknown name in a usable dbdir.
TEST_P(UnusableDbdir, WarnsAndExits71) {
  const unusable_case& c = GetParam();
  temp_dir db;
  temp_dir work;
  if (c.with_group) write_file(db / "group", group_text);
  if (c.with_passwd) write_file(db / "master.passwd", passwd_text);
  write_file(work / "src", "contents\n");
  run_result run = test_support::run_install(work.path(), {"-N", db.path(), "src", "tgt"});
  EXPECT_EQ(run.status, 71) << c.what;
  EXPECT_EQ(run.err, "install: Can't open `" + (db / c.missing) +
                         "': No such file or directory\n"
                         "install: Unable to use user and group databases in `" +
                         db.path() + "': No such file or directory\n")
      << c.what;
  EXPECT_FALSE(test_support::path_exists(work / "tgt"));
}

// When both user files are absent the warning names passwd, the fallback, and not master.passwd.
const unusable_case unusable_cases[] = {
    {"no master.passwd and no passwd", true, false, "passwd"},
    {"no group file", false, true, "group"},
};

INSTANTIATE_TEST_SUITE_P(Table, UnusableDbdir, testing::ValuesIn(unusable_cases));

}  // namespace
