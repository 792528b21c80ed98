// Installing files, run as a whole program: target names, /dev/null,
// comparison, backups, times, flushing, verbose lines, -U, file flags and the
// attributes set through the installed file's own descriptor.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::inode_flags;
using test_support::leftover_temporaries;
using test_support::lstat_of;
using test_support::path_exists;
using test_support::permission_bits;
using test_support::random_bytes;
using test_support::read_file;
using test_support::run_program;
using test_support::running_as_root;
using test_support::stat_of;
using test_support::write_file;
using ::testing::IsEmpty;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

void set_times(const std::string& path, timespec access, timespec modification) {
  timespec times[2] = {access, modification};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

using InstallFileTest = test_support::InstallProgramTest;

// --- target names --------------------------------------------------------------

TEST_F(InstallFileTest, DirectoryOperandWithAndWithoutTrailingSlash) {
  write_file(at("a"), "a-contents");
  ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
  write_file(at("sub/x"), "x-contents");
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);

  auto result = install({"-v", "a", "dir/"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: a -> dir/a\n");
  result = install({"-v", "sub/x", "dir"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: sub/x -> dir/x\n");

  EXPECT_EQ(test_support::list_directory(at("dir")), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(read_file(at("dir/a")), "a-contents");
  EXPECT_EQ(read_file(at("dir/x")), "x-contents");
  EXPECT_EQ(permission_bits(at("dir/a")), 0755u);
}

// A directory where the file would go is not replaceable: status 73 before
// anything is written.
TEST_F(InstallFileTest, DirectoryInTheTargetsPlaceIsRefused) {
  write_file(at("a"), "a");
  ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("dir/a").c_str(), 0755), 0);
  auto result = install({"a", "dir"});
  EXPECT_EQ(result.status, 73);
  EXPECT_EQ(result.err, "install: dir/a: Inappropriate file type or format\n");
  EXPECT_EQ(test_support::list_directory(at("dir")), std::vector<std::string>{"a"});
  EXPECT_TRUE(S_ISDIR(stat_of(at("dir/a")).st_mode));
}

// The link itself is replaced, never the file it points to, and -C does not
// compare through it.
TEST_F(InstallFileTest, SymbolicLinkTargetIsReplacedNotFollowed) {
  write_file(at("s"), "new");
  write_file(at("other"), "new");
  ASSERT_EQ(symlink("other", at("t").c_str()), 0);
  auto result = install({"-C", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(S_ISREG(lstat_of(at("t")).st_mode));
  EXPECT_EQ(read_file(at("t")), "new");
  EXPECT_EQ(lstat_of(at("other")).st_nlink, 1u);
  EXPECT_EQ(permission_bits(at("other")), 0644u);
}

// --- /dev/null -------------------------------------------------------------------

TEST_F(InstallFileTest, DevNullMakesAnEmptyFile) {
  auto result = install({"/dev/null", "f"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_of(at("f")).st_size, 0);
  EXPECT_TRUE(S_ISREG(stat_of(at("f")).st_mode));
  EXPECT_EQ(permission_bits(at("f")), 0755u);

  // -C: an empty target stays, a non-empty one is replaced.
  write_file(at("empty"), "", 0600);
  write_file(at("full"), "data", 0600);
  ino_t empty_inode = stat_of(at("empty")).st_ino;
  ino_t full_inode = stat_of(at("full")).st_ino;
  result = install({"-C", "-m", "640", "/dev/null", "empty"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_of(at("empty")).st_ino, empty_inode);
  EXPECT_EQ(permission_bits(at("empty")), 0640u);
  result = install({"-C", "/dev/null", "full"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(stat_of(at("full")).st_ino, full_inode);
  EXPECT_EQ(stat_of(at("full")).st_size, 0);
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// --- comparison ----------------------------------------------------------------

TEST_F(InstallFileTest, EqualTargetIsKeptWithItsInodeAndTimesButAttributesCorrected) {
  const std::string contents = random_bytes(3 * 1024 * 1024 + 17, 1);  // several buffers
  write_file(at("s"), contents);
  write_file(at("t"), contents, 0600);
  // Reading may move the access time (relatime); the modification time tells.
  const timespec old_modification{1'000'000'100, 222'222'222};
  set_times(at("t"), old_modification, old_modification);
  ino_t inode = stat_of(at("t")).st_ino;

  auto result = install({"-C", "-b", "-v", "-m", "0644", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");  // no verbose line, no backup
  auto status = stat_of(at("t"));
  EXPECT_EQ(status.st_ino, inode);
  EXPECT_TRUE(same_time(status.st_mtim, old_modification));
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_FALSE(path_exists(at("t.old")));
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());

  if (running_as_root()) {
    result = install({"-C", "-o", "65534", "-g", "65534", "s", "t"});
    ASSERT_EQ(result.status, 0) << result.err;
    status = stat_of(at("t"));
    EXPECT_EQ(status.st_ino, inode);
    EXPECT_EQ(status.st_uid, NOBODY);
    EXPECT_EQ(status.st_gid, NOGROUP);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
  }
}

// A target that is also known under another name is never changed in
// place, even when equal: its owner or mode would change for the other name
// too (a root file hard-linked into a directory others can write).  It is
// replaced by a new file that keeps the old times; the other name keeps the
// old file as it was.
TEST_F(InstallFileTest, EqualTargetWithOtherLinksIsReplacedNotChanged) {
  write_file(at("s"), "same");
  write_file(at("elsewhere"), "same", 0600);
  const timespec old_modification{1'000'000'100, 5};
  set_times(at("elsewhere"), old_modification, old_modification);
  ASSERT_EQ(link(at("elsewhere").c_str(), at("t").c_str()), 0);
  const ino_t inode = stat_of(at("elsewhere")).st_ino;

  std::vector<std::string> args{"-C", "-m", "0644"};
  if (running_as_root()) args.insert(args.end(), {"-o", "65534"});
  args.insert(args.end(), {"s", "t"});
  auto result = install(args);
  ASSERT_EQ(result.status, 0) << result.err;
  const auto installed = stat_of(at("t"));
  EXPECT_NE(installed.st_ino, inode);
  EXPECT_EQ(installed.st_mode & 07777, 0644u);
  EXPECT_TRUE(same_time(installed.st_mtim, old_modification));
  EXPECT_EQ(read_file(at("t")), "same");
  const auto other = stat_of(at("elsewhere"));
  EXPECT_EQ(other.st_mode & 07777, 0600u);
  EXPECT_EQ(other.st_uid, geteuid());
  EXPECT_EQ(other.st_nlink, 1u);
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

TEST_F(InstallFileTest, DifferentTargetIsReplaced) {
  // Same size, only the last byte differs.
  std::string contents = random_bytes(2 * 1024 * 1024, 2);
  std::string old_contents = contents;
  old_contents.back() = static_cast<char>(old_contents.back() ^ 1);
  write_file(at("s"), contents);
  write_file(at("t"), old_contents);
  ino_t inode = stat_of(at("t")).st_ino;
  auto result = install({"-C", "-v", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: s -> t\n");
  EXPECT_NE(stat_of(at("t")).st_ino, inode);
  EXPECT_EQ(read_file(at("t")), contents);
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Equal files of any size are compared and kept: -C promises to leave an
// unchanged target alone (its inode and times), whatever its size.
TEST_F(InstallFileTest, ComparisonHasNoSizeBound) {
  for (std::size_t size : {std::size_t{16 * 1024 * 1024}, std::size_t{64 * 1024 * 1024 + 1}}) {
    const std::string contents(size, 'z');
    write_file(at("s"), contents);
    write_file(at("t"), contents);
    const timespec old_modification{1'000'000'100, 7};
    set_times(at("t"), old_modification, old_modification);
    const ino_t inode = stat_of(at("t")).st_ino;
    auto result = install({"-C", "s", "t"});
    ASSERT_EQ(result.status, 0) << result.err;
    const auto status = stat_of(at("t"));
    EXPECT_EQ(status.st_ino, inode) << size;
    EXPECT_TRUE(same_time(status.st_mtim, old_modification)) << size;
    EXPECT_EQ(static_cast<std::size_t>(status.st_size), size);
  }
}

// --- backups -------------------------------------------------------------------

TEST_F(InstallFileTest, BackupsKeepThePreviousVersion) {
  write_file(at("s"), "one");
  auto result = install({"-b", "-v", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: s -> t\n");  // a new target gets no backup
  EXPECT_FALSE(path_exists(at("t.old")));

  write_file(at("s"), "two");
  result = install({"-b", "-v", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: t -> t.old\ninstall: s -> t\n");
  EXPECT_EQ(read_file(at("t.old")), "one");

  write_file(at("s"), "three");
  result = install({"-b", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "three");
  EXPECT_EQ(read_file(at("t.old")), "two");  // the older backup was replaced

  // -B names the suffix and turns backups on by itself.
  write_file(at("s"), "four");
  result = install({"-B", ".bak", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t.bak")), "three");
  EXPECT_EQ(read_file(at("t.old")), "two");
  EXPECT_EQ(read_file(at("t")), "four");
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Rounds of 20 installs of s over t at once, with options before the
// operands, each one's status appended to the file "statuses"; nothing may
// be reported.
void install_concurrently(const std::string& dir, const char* options, int rounds) {
  const std::string script = "i=0; while [ $i -lt 20 ]; do (\"$0\" " + std::string(options) +
                             " s t; echo $?) >> statuses & i=$((i+1)); done; wait";
  for (int round = 0; round < rounds; ++round) {
    test_support::run_options run;
    run.cwd = dir;
    auto result = run_program({"/bin/sh", "-c", script, INSTALL_BINARY}, run);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "") << "round " << round;
  }
}

// Installs of one target with backups, many at once: each one finds the
// backup name taken or the target replaced by another between its steps,
// and must still finish.
TEST_F(InstallFileTest, ConcurrentBackupsAllSucceed) {
  write_file(at("s"), "new");
  write_file(at("t"), "old");
  install_concurrently(dir_.path(), "-b", 10);
  const auto statuses = test_support::split_lines(read_file(at("statuses")));
  EXPECT_EQ(statuses.size(), 200u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "0"), 200);
  EXPECT_EQ(read_file(at("t")), "new");
  EXPECT_TRUE(path_exists(at("t.old")));
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Numbered backups never replace one another: each install of an existing
// target keeps it under a number of its own, and the -v line names it.
TEST_F(InstallFileTest, NumberedBackupsEachKeepTheirOwnVersion) {
  write_file(at("t.~1~"), "zero");
  for (const char* version : {"one", "two", "three"}) {
    write_file(at("s"), version);
    auto result = install({"--backup=numbered", "s", "t"});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  write_file(at("s"), "four");
  auto result = install({"--backup=numbered", "-v", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "install: t -> t.~4~\ninstall: s -> t\n");
  EXPECT_EQ(read_file(at("t.~1~")), "zero");  // there before: not replaced
  EXPECT_EQ(read_file(at("t.~2~")), "one");
  EXPECT_EQ(read_file(at("t.~3~")), "two");
  EXPECT_EQ(read_file(at("t.~4~")), "three");
  EXPECT_EQ(read_file(at("t")), "four");
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Numbered backups of one target, many installs at once: one that finds
// its number taken counts again, so every install keeps its own backup and
// the numbers run from 1 without a gap.
TEST_F(InstallFileTest, ConcurrentNumberedBackupsTakeANumberEach) {
  write_file(at("s"), "new");
  write_file(at("t"), "old");
  constexpr int ROUNDS = 5;
  install_concurrently(dir_.path(), "--backup=numbered", ROUNDS);
  const auto statuses = test_support::split_lines(read_file(at("statuses")));
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "0"), 20 * ROUNDS);
  std::vector<std::string> expected = {"s", "statuses", "t"};
  for (int number = 1; number <= 20 * ROUNDS; ++number)
    expected.push_back("t.~" + std::to_string(number) + "~");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test_support::list_directory(dir_.path()), expected);
  EXPECT_EQ(read_file(at("t.~1~")), "old");
  EXPECT_EQ(read_file(at("t")), "new");
}

// A backup name that does not fit the path buffer ends the run before the
// target changes, and the temporary file goes.
TEST_F(InstallFileTest, BackupNameTooLong) {
  write_file(at("s"), "new");
  write_file(at("t"), "old");
  const std::string suffix(1100, 'x');
  auto result = install({"-B", suffix, "s", "t"});
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.err, "install: t: backup filename too long\n");
  EXPECT_EQ(read_file(at("t")), "old");
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// --- verbose lines -----------------------------------------------------------

// -v encodes a name as the log does: each byte that is no printable ASCII
// character, and the backslash, as \ddd, so a newline in a name cannot
// split the line; other names stay as they are.  Each action's line, for
// files, backups, directories and both kinds of link.
TEST_F(InstallFileTest, VerboseLinesEncodeNamesInTheLogsOctalStyle) {
  struct test_case {
    const char* name;
    const char* shown;
  };
  const test_case cases[] = {
      {"a\nb", "a\\012b"},   {"c\td", "c\\011d"},   {"e\\f", "e\\134f"},
      {"g\x01h", "g\\001h"}, {"i\x7fj", "i\\177j"}, {"k\xc3\xa9l", "k\\303\\251l"},
      {"m n", "m n"},        {"o'p\"q", "o'p\"q"},  {"plain", "plain"},
  };
  for (const test_case& c : cases) {
    const std::string name = c.name;
    const std::string shown = c.shown;
    write_file(at(name), "one");
    auto result = install({"-v", name, "t"});
    ASSERT_EQ(result.status, 0) << shown << ": " << result.err;
    EXPECT_EQ(result.out, "install: " + shown + " -> t\n");

    result = install({"-v", "-b", "t", name});
    ASSERT_EQ(result.status, 0) << shown << ": " << result.err;
    EXPECT_EQ(result.out,
              "install: " + shown + " -> " + shown + ".old\ninstall: t -> " + shown + "\n");
    result = install({"-v", "-d", "dir/" + name});
    ASSERT_EQ(result.status, 0) << shown << ": " << result.err;
    EXPECT_EQ(result.out, "install: mkdir dir\ninstall: mkdir dir/" + shown + "\n");
    result = install({"-v", "-l", "h", name, "hard"});
    ASSERT_EQ(result.status, 0) << shown << ": " << result.err;
    EXPECT_EQ(result.out, "install: link " + shown + " -> hard\n");
    result = install({"-v", "-l", "s", name, "soft"});
    ASSERT_EQ(result.status, 0) << shown << ": " << result.err;
    EXPECT_EQ(result.out, "install: symlink " + shown + " -> soft\n");
    for (const std::string& made :
         {name, name + ".old", std::string("t"), std::string("hard"), std::string("soft"),
          std::string("dir/") + name, std::string("dir")})
      ASSERT_EQ(remove(at(made).c_str()), 0) << made;
  }
}

// --- times -----------------------------------------------------------------------

TEST_F(InstallFileTest, PreserveTimesKeepsNanoseconds) {
  write_file(at("s"), "contents");
  const timespec access{1'234'567'890, 123'456'789}, modification{1'300'000'000, 987'654'321};
  set_times(at("s"), access, modification);

  auto result = install({"-p", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  auto status = stat_of(at("t"));
  EXPECT_TRUE(same_time(status.st_atim, access));
  EXPECT_TRUE(same_time(status.st_mtim, modification))
      << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec;

  // -p compares too: an equal target keeps its own times.
  write_file(at("u"), "contents");
  const timespec own{1'100'000'000, 5};
  set_times(at("u"), own, own);
  ino_t inode = stat_of(at("u")).st_ino;
  result = install({"-p", "s", "u"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_of(at("u")).st_ino, inode);
  EXPECT_TRUE(same_time(stat_of(at("u")).st_mtim, own));

  // A different target is replaced and gets the source's times.
  write_file(at("v"), "other contents");
  result = install({"-p", "s", "v"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("v")), "contents");
  EXPECT_TRUE(same_time(stat_of(at("v")).st_mtim, modification));
}

// --- flushing ------------------------------------------------------------------

// -S flushes the new file before it is moved into place; without -S the
// program does not flush.  Seen through strace, when it is present.
TEST_F(InstallFileTest, SafeCopyFlushesBeforeTheRename) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  write_file(at("s"), random_bytes(100000, 3));
  for (bool safe : {true, false}) {
    std::vector<std::string> args;
    if (safe) args.push_back("-S");
    args.push_back("s");
    args.push_back(safe ? "t1" : "t2");
    auto result = install_traced("fsync,fdatasync,link,linkat,rename,renameat,renameat2", args);
    ASSERT_EQ(result.status, 0) << result.err;
    std::string trace = read_file(at("trace"));
    auto sync_at = trace.find("fsync(");
    // A new target gets its name with a link of the unnamed file.
    auto rename_at = trace.find("link");
    ASSERT_NE(rename_at, std::string::npos) << trace;
    if (safe) {
      ASSERT_NE(sync_at, std::string::npos) << trace;
      EXPECT_LT(sync_at, rename_at) << trace;
    } else {
      EXPECT_EQ(sync_at, std::string::npos) << trace;
    }
  }
  EXPECT_EQ(read_file(at("t1")), read_file(at("s")));
}

// --- -U ----------------------------------------------------------------------------

// -U applies no owner, group, flags or set-id bits, and does not look the
// names up; the log still records what was asked.
TEST_F(InstallFileTest, UnprivilegedOnlyRecords) {
  write_file(at("s"), "payload");
  auto result = install({"-U", "-M", "log", "-m", "u=rwxs,go=rx", "-o", "no-such-user-x", "-g",
                         "no-such-group-x", "-f", "uchg", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  auto status = stat_of(at("t"));
  EXPECT_EQ(status.st_mode & 07777, 0755u);
  EXPECT_EQ(status.st_uid, geteuid());
  long flags = inode_flags(at("t"));
  if (flags >= 0) {
    EXPECT_EQ(flags & FS_IMMUTABLE_FL, 0);
  }
  EXPECT_EQ(read_file(at("log")),
            "./t type=file uname=no-such-user-x gname=no-such-group-x mode=04755 size=7 "
            "flags=uchg\n");
}

// --- attributes after the rename -------------------------------------------------

// Linux clears set-id bits on an owner change; the mode must still come out
// as asked, on a new and on a kept target.
TEST_F(InstallFileTest, SetIdModeSurvivesTheOwnerChange) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to give files away";
  write_file(at("s"), "binary");
  // Already set-id: only the owner changes, and that change clears the bits.
  write_file(at("kept"), "binary", 06755);
  for (const char* target : {"new", "kept"}) {
    ino_t inode = strcmp(target, "kept") == 0 ? stat_of(at("kept")).st_ino : 0;
    auto result = install({"-C", "-o", "65534", "-g", "65534", "-m", "6755", "s", target});
    ASSERT_EQ(result.status, 0) << result.err;
    auto status = stat_of(at(target));
    EXPECT_EQ(status.st_uid, NOBODY) << target;
    EXPECT_EQ(status.st_gid, NOGROUP) << target;
    EXPECT_EQ(status.st_mode & 07777, 06755u) << target;
    if (inode != 0) {
      EXPECT_EQ(status.st_ino, inode);
    }
  }
}

// A kept target is the user's unchanged file: an owner change that is not
// permitted is reported with status 71 and the file stays.
TEST_F(InstallFileTest, KeptTargetStaysWhenItsAttributesCannotBeSet) {
  std::vector<std::string> argv = test_support::unprivileged_install(dir_);
  if (argv.empty()) GTEST_SKIP() << "setpriv not installed";
  std::string work = test_support::unprivileged_work_directory(dir_);
  write_file(work + "/s", "same");
  write_file(work + "/t", "same", 0644);
  if (running_as_root()) {
    ASSERT_EQ(chown((work + "/s").c_str(), NOBODY, NOGROUP), 0);
    ASSERT_EQ(chown((work + "/t").c_str(), NOBODY, NOGROUP), 0);
  }
  ino_t inode = stat_of(work + "/t").st_ino;

  auto result = test_support::run_unprivileged(argv, work, {"-C", "-o", "0", "s", "t"});
  EXPECT_EQ(result.status, 71);
  EXPECT_EQ(result.err, "install: t: chown/chgrp: Operation not permitted\n");
  ASSERT_TRUE(path_exists(work + "/t")) << "the kept target was removed";
  EXPECT_EQ(stat_of(work + "/t").st_ino, inode);
  EXPECT_EQ(read_file(work + "/t"), "same");
  EXPECT_THAT(leftover_temporaries(work), IsEmpty());
}

// A default ACL on the directory that takes every bit from others, as the
// kernel reads it (version 2; owner rwx, group r-x, others none).  false
// where the file system keeps no ACLs.
bool set_default_acl_without_others(const std::string& directory) {
  struct entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    entry entries[3] = {{0x01, 7, ~0u}, {0x04, 5, ~0u}, {0x20, 0, ~0u}};
  } acl;
  return setxattr(directory.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) == 0;
}

// Every file of a call gets exactly the mode asked for, whatever the umask
// and the directory's default ACL would make of a new file, the first file
// as the later ones.
TEST_F(InstallFileTest, EveryFileOfACallGetsTheModeUnderAnyUmaskOrDefaultAcl) {
  for (const char* name : {"a", "b", "c"}) write_file(at(name), name);
  ASSERT_EQ(mkdir(at("acl").c_str(), 0755), 0);
  const bool acl = set_default_acl_without_others(at("acl"));
  int round = 0;
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    for (const char* mode : {"644", "600", "755", "444"}) {
      for (const char* parent : {"plain", "acl"}) {
        if (std::string(parent) == "acl" && !acl) continue;
        const std::string dir = std::string(parent) + "/" + std::to_string(round++);
        ASSERT_EQ(mkdir(at(std::string(parent)).c_str(), 0755) == 0 || errno == EEXIST, true);
        ASSERT_EQ(mkdir(at(dir).c_str(), 0755), 0);
        const mode_t saved = umask(mask);
        auto result = install({"-m", mode, "a", "b", "c", dir});
        umask(saved);
        ASSERT_EQ(result.status, 0) << result.err;
        for (const char* name : {"a", "b", "c"})
          EXPECT_EQ(permission_bits(at(dir + "/" + name)), std::stoul(mode, nullptr, 8))
              << dir << "/" << name << " -m " << mode << " umask " << mask;
      }
    }
  }
}

// Owner, group and mode go through descriptors only, never a name, so a
// name swapped meanwhile cannot receive them.  A new file gets them before
// it has the target's name (no one ever sees the target with the wrong
// ones); a kept target gets them through the descriptor it was compared by.
TEST_F(InstallFileTest, AttributesGoThroughDescriptorsAndBeforeTheName) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  write_file(at("s"), "new contents");
  write_file(at("old-target"), "old contents");
  write_file(at("kept-target"), "new contents", 0600);
  struct test_case {
    const char* target;
    bool kept;
  };
  for (test_case c : {test_case{"new-target", false}, test_case{"old-target", false},
                      test_case{"kept-target", true}}) {
    std::vector<std::string> args{"-C", "-m", "4755"};
    if (running_as_root()) {
      for (const char* arg : {"-o", "65534", "-g", "65534"}) args.push_back(arg);
    }
    args.push_back("s");
    args.push_back(c.target);
    auto result = install_traced("%file,fchmod,fchown,fchmodat,fchownat", args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(permission_bits(at(c.target)), 04755u) << c.target;

    auto lines = test_support::split_lines(read_file(at("trace")));
    const std::string quoted = std::string("\"") + c.target + "\"";
    std::size_t published = lines.size();
    std::size_t last_fchmod = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& line = lines[i];
      if (line.find("fchmod(") != std::string::npos) last_fchmod = i;
      if (line.find(quoted) == std::string::npos) continue;
      EXPECT_EQ(line.find("chmod"), std::string::npos) << c.target << ": " << line;
      EXPECT_EQ(line.find("chown"), std::string::npos) << c.target << ": " << line;
      EXPECT_EQ(line.find("unlink"), std::string::npos) << c.target << ": " << line;
      const bool publishing =
          line.find("rename") != std::string::npos || line.find("link") != std::string::npos;
      if (publishing && published == lines.size()) published = i;
    }
    ASSERT_NE(last_fchmod, lines.size()) << c.target;
    EXPECT_EQ(published == lines.size(), c.kept) << c.target;
    if (!c.kept) {
      EXPECT_LT(last_fchmod, published) << c.target << ": mode set after the name";
    }
  }
}

// --- file flags (root, on a file system that keeps inode attributes) -------

class InstallFlagsTest : public InstallFileTest {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root for the immutable flag";
    write_file(at("probe"), "");
    bool kept = test_support::set_inode_flags(at("probe"), FS_NODUMP_FL) &&
                (inode_flags(at("probe")) & FS_NODUMP_FL) != 0;
    unlink(at("probe").c_str());
    if (!kept) GTEST_SKIP() << "file system keeps no inode attributes";
  }
  void TearDown() override { test_support::clear_protect_flags(dir_.path()); }
};

TEST_F(InstallFlagsTest, ImmutableTargetIsReplacedAndGetsTheSourcesFlags) {
  write_file(at("s"), "new");
  write_file(at("t"), "old");
  ASSERT_TRUE(test_support::set_inode_flags(at("t"), FS_IMMUTABLE_FL));
  auto result = install({"s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "new");
  EXPECT_EQ(inode_flags(at("t")) & (FS_IMMUTABLE_FL | FS_APPEND_FL), 0);

  // The source's append-only flag is copied, its no-dump flag is not.
  ASSERT_TRUE(test_support::set_inode_flags(at("s"), FS_APPEND_FL | FS_NODUMP_FL));
  result = install({"s", "u"});
  ASSERT_EQ(result.status, 0) << result.err;
  long flags = inode_flags(at("u"));
  EXPECT_NE(flags & FS_APPEND_FL, 0);
  EXPECT_EQ(flags & FS_NODUMP_FL, 0);

  // With -b the immutable old file moves to the backup name.
  ASSERT_TRUE(test_support::set_inode_flags(at("s"), 0));
  write_file(at("s"), "newer");
  ASSERT_TRUE(test_support::set_inode_flags(at("t"), FS_IMMUTABLE_FL));
  result = install({"-b", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "newer");
  EXPECT_EQ(read_file(at("t.old")), "new");
}

// Several files of one call into a directory whose no-dump flag its new
// files inherit: each ends with its own source's flags and nothing the
// directory passed on, whichever file came first.
TEST_F(InstallFlagsTest, EachFileOfACallTakesOnlyItsOwnSourcesFlags) {
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  ASSERT_TRUE(test_support::set_inode_flags(at("d"), FS_NODUMP_FL));
  const std::vector<std::pair<const char*, int>> orders[] = {
      {{"plain", 0}, {"append", FS_APPEND_FL}, {"dump", FS_NODUMP_FL}, {"last", 0}},
      {{"append", FS_APPEND_FL}, {"plain", 0}, {"both", FS_APPEND_FL | FS_NODUMP_FL}},
  };
  for (const auto& sources : orders) {
    std::vector<std::string> args;
    for (const auto& [name, flags] : sources) {
      write_file(at(name), name);
      ASSERT_TRUE(test_support::set_inode_flags(at(name), flags));
      args.push_back(name);
    }
    args.push_back("d");
    auto result = install(args);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const auto& [name, flags] : sources) {
      const long installed = inode_flags(at("d/") + name) & (FS_APPEND_FL | FS_NODUMP_FL);
      EXPECT_EQ(installed, flags & FS_APPEND_FL) << name;
    }
    test_support::clear_protect_flags(at("d"));
    for (const auto& [name, flags] : sources) {
      ASSERT_TRUE(test_support::set_inode_flags(at(name), 0));
      ASSERT_EQ(unlink(at(std::string("d/") + name).c_str()), 0) << name;
    }
  }
}

TEST_F(InstallFlagsTest, KeptImmutableTargetGetsItsModeAndNamedFlags) {
  write_file(at("s"), "same");
  write_file(at("t"), "same", 0600);
  ASSERT_TRUE(test_support::set_inode_flags(at("t"), FS_IMMUTABLE_FL));
  ino_t inode = stat_of(at("t")).st_ino;
  auto result = install({"-C", "-m", "644", "-f", "nodump", "s", "t"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_of(at("t")).st_ino, inode);
  EXPECT_EQ(permission_bits(at("t")), 0644u);
  EXPECT_EQ(inode_flags(at("t")) & (FS_IMMUTABLE_FL | FS_NODUMP_FL), FS_NODUMP_FL);

  result = install({"-f", "uchg", "s", "u"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(inode_flags(at("u")) & FS_IMMUTABLE_FL, 0);
}

}  // namespace
