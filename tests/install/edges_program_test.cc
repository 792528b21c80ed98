// The installer at the edges, run as a whole program: sparse sources, a
// metadata log that fails or was prepared by someone else, targets that are
// the source, links over special files, and the names in messages.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::run_program;
using test_support::write_file;

class EdgesTest : public test_support::InstallProgramTest {};

// A run under unshare -m whose private mount could not be made: unshare's
// own refusal, or the script's 77 when the mount failed.  The installer's
// own failures (1 among them) are results.
bool no_private_mount(const test_support::run_result& run) {
  return run.status == 77 || (run.status == 1 && run.err.rfind("unshare: ", 0) == 0);
}

// A file of size bytes with a few data bytes at the offsets given: holes
// everywhere else.
void make_sparse(const std::string& path, off_t size, const std::vector<off_t>& data_at) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  for (off_t at : data_at) ASSERT_EQ(pwrite(fd, "data", 4, at), 4);
  close(fd);
}

off_t allocated(const std::string& path) {
  return static_cast<off_t>(test_support::lstat_of(path).st_blocks) * 512;
}

constexpr off_t SPARSE_SIZE = off_t{64} << 20;  // 64 MiB, of which a few blocks hold data
constexpr off_t FEW_BLOCKS = off_t{1} << 20;

// Every copy keeps the holes: the kernel's, and the one through a buffer
// that digests (holes as zeros); the target has the source's size, also
// when the source ends in a hole.
TEST_F(EdgesTest, SparseSourceKeepsItsHoles) {
  make_sparse(at("sparse"), SPARSE_SIZE, {0, SPARSE_SIZE / 2});
  if (allocated(at("sparse")) > FEW_BLOCKS) GTEST_SKIP() << "no holes on this file system";
  const auto sum = run_program({"/usr/bin/sha256sum", at("sparse")});
  ASSERT_EQ(sum.status, 0);
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-M", "log", "-h", "sha256"},
        std::vector<std::string>{"-S"}}) {
    std::vector<std::string> args = options;
    args.insert(args.end(), {"sparse", "copy"});
    const auto run = install(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test_support::lstat_of(at("copy")).st_size, SPARSE_SIZE);
    EXPECT_LE(allocated(at("copy")), FEW_BLOCKS) << "holes filled in with " << options.size();
    const auto copied = run_program({"/usr/bin/sha256sum", at("copy")});
    EXPECT_EQ(copied.out.substr(0, 64), sum.out.substr(0, 64));
  }
  EXPECT_THAT(read_file(at("log")), testing::HasSubstr("sha256=" + sum.out.substr(0, 64)));
}

// Where the file system cannot tell a file's holes (SEEK_DATA and
// SEEK_HOLE refused, as the shim makes it), a source with fewer blocks than
// its size needs is copied with its blocks of zeros left as holes, and the
// digest still covers the zeros; a source that is all data, zeros in it
// too, is copied whole, every block written.
struct unknown_holes_case {
  const char* name;
  off_t size;
  std::vector<off_t> data_at;  // for a sparse source; empty: all data
};

const unknown_holes_case UNKNOWN_HOLES_CASES[] = {
    {"DataAtBothEndsAndUnaligned", SPARSE_SIZE, {0, 4096, SPARSE_SIZE / 2 + 100, SPARSE_SIZE - 4}},
    {"EndsInAHole", SPARSE_SIZE, {0, SPARSE_SIZE / 2}},
    {"OnlyAHole", SPARSE_SIZE, {}},
    {"AllDataWithZerosInIt", off_t{3} << 20, {}},
};

class UnknownHolesTest : public EdgesTest,
                         public ::testing::WithParamInterface<unknown_holes_case> {};

TEST_P(UnknownHolesTest, ZerosStayHolesAndTheContentsAreTheSource) {
  const unknown_holes_case& c = GetParam();
  const bool all_data = c.size < SPARSE_SIZE;
  if (all_data) {
    // Random data, a MiB of written zeros, random data: no hole anywhere.
    const std::string third = test_support::random_bytes(static_cast<std::size_t>(c.size / 3), 7);
    write_file(at("source"), third + std::string(third.size(), '\0') + third);
  } else {
    make_sparse(at("source"), c.size, c.data_at);
    if (allocated(at("source")) > FEW_BLOCKS) GTEST_SKIP() << "no holes on this file system";
  }
  const auto sum = run_program({"/usr/bin/sha256sum", at("source")});
  ASSERT_EQ(sum.status, 0);
  const std::vector<std::string> env{"LD_PRELOAD=" NO_SEEK_DATA_SHIM,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"};
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, std::vector<std::string>{"-M", "log", "-h", "sha256"}}) {
    (void)unlink(at("copy").c_str());
    (void)unlink(at("log").c_str());
    std::vector<std::string> args = options;
    args.insert(args.end(), {"source", "copy"});
    const auto run = install(args, env);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test_support::lstat_of(at("copy")).st_size, c.size);
    if (all_data) {
      EXPECT_GE(allocated(at("copy")), c.size) << "blocks left out with " << options.size();
    } else {
      EXPECT_LE(allocated(at("copy")), FEW_BLOCKS) << "holes filled in with " << options.size();
    }
    const auto copied = run_program({"/usr/bin/sha256sum", at("copy")});
    EXPECT_EQ(copied.out.substr(0, 64), sum.out.substr(0, 64)) << options.size();
  }
  EXPECT_THAT(read_file(at("log")), testing::HasSubstr("sha256=" + sum.out.substr(0, 64)));
}

INSTANTIATE_TEST_SUITE_P(Table, UnknownHolesTest, ::testing::ValuesIn(UNKNOWN_HOLES_CASES),
                         test_support::case_name());

// The log on a full file system (a 1 MiB tmpfs in a private mount
// namespace): the write fails, the run says so naming the log and ends
// with 71; the installed file stays.
TEST_F(EdgesTest, LogWriteThatFailsIsReportedAndTheFileStays) {
  write_file(at("src"), "contents\n");
  const std::string full = at("full");
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 77\n"
      ": > \"$1/log\"\n"
      "head -c 2097152 /dev/zero > \"$1/fill\" 2>/dev/null\n"
      "\"$2\" -M \"$1/log\" src tgt\n";
  test_support::run_options options;
  options.cwd = dir_.path();
  const auto run = run_program(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", full, INSTALL_BINARY}, options);
  if (no_private_mount(run)) GTEST_SKIP() << "no private mount here: " << run.err;
  EXPECT_EQ(run.status, 71) << run.err;
  EXPECT_EQ(run.err, "install: " + full + "/log: No space left on device\n");
  EXPECT_EQ(read_file(at("tgt")), "contents\n");
}

// Many files onto a small full-up file system (a tmpfs in a private mount
// namespace): one file after another and filled ahead, the run stops at
// the same file with the same message, which names the target and the
// disk's error, and leaves no temporary file.
// A full disk, for new files and for replacements of smaller ones (whose
// blocks come back only once nothing holds the old file open).
struct full_disk_case {
  const char* name;
  const char* tmpfs_size;
  int sources;
  int source_kib;
  int old_kib;  // of the targets there before; 0: none
};

const full_disk_case FULL_DISKS[] = {
    {"NewFiles", "200k", 10, 48, 0},
    {"Replacements", "1100k", 20, 90, 45},
};

class FullDiskTest : public EdgesTest, public testing::WithParamInterface<full_disk_case> {};

TEST_P(FullDiskTest, StopsAtTheSameFileWithOrWithoutWorkers) {
  const full_disk_case& c = GetParam();
  ASSERT_EQ(mkdir(at("old").c_str(), 0755), 0);
  std::string names;
  for (int i = 0; i < c.sources; ++i) {
    const std::string source = "s" + std::to_string(i);
    write_file(at(source), std::string(c.source_kib << 10, static_cast<char>('a' + i % 26)));
    names += " " + source;
    if (c.old_kib > 0) write_file(at("old/" + source), std::string(c.old_kib << 10, 'o'));
  }
  const std::string full = at("full");
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  auto run_with = [&](const char* workers) {
    const std::string script = std::string("mount -t tmpfs -o size=") + c.tmpfs_size +
                               " tmpfs \"$1\" || exit 77\n" +
                               (c.old_kib > 0 ? "cp old/* \"$1\" || exit 1\n" : "") + "\"$2\" " +
                               workers + names +
                               " \"$1\"\n"
                               "status=$?\n"
                               "ls -A \"$1\"\n"
                               "exit $status\n";
    test_support::run_options options;
    options.cwd = dir_.path();
    return run_program(
        {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", full, INSTALL_BINARY}, options);
  };
  const auto alone = run_with("--workers=1");
  if (no_private_mount(alone)) GTEST_SKIP() << "no private mount here: " << alone.err;
  EXPECT_EQ(alone.status, 71);
  EXPECT_THAT(alone.err,
              testing::MatchesRegex("install: " + full + "/s[0-9]+: No space left on device\n"));
  EXPECT_THAT(alone.out, testing::Not(testing::HasSubstr("INS@")));
  EXPECT_THAT(alone.out, testing::HasSubstr("s0\n"));  // some files fit
  for (const char* workers : {"--workers=4", "--workers=10"}) {
    const auto pooled = run_with(workers);
    EXPECT_EQ(pooled.status, alone.status) << workers;
    EXPECT_EQ(pooled.err, alone.err) << workers;
    EXPECT_EQ(pooled.out, alone.out) << workers << ": the files installed";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, FullDiskTest, testing::ValuesIn(FULL_DISKS),
                         test_support::case_name());

// A log on a full tmpfs, its last page partly used by whole lines before
// the run: an entry that fits is kept; one that crosses into a page the
// file system cannot give is written part-way and then cut back, so the
// log ends with a whole line and holds no fragment.  Each entry here is
// 174 bytes (a sha512 digest), each line before the run 50.
struct full_log_case {
  const char* name;
  int lines_before;  // of 50 bytes: 81 lines end 46 bytes short of the page
  int sources;
  int entries_kept;
};

const full_log_case FULL_LOG_CASES[] = {
    {"EmptyLog", 0, 1, 0},
    {"EntryCrossesThePage", 80, 1, 0},
    {"FewBytesLeftInThePage", 81, 1, 0},
    {"FirstEntryFitsSecondDoesNot", 78, 2, 1},
};

class FullLogTest : public EdgesTest, public ::testing::WithParamInterface<full_log_case> {};

TEST_P(FullLogTest, EntryIsWholeOrNotThere) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "mounting needs root";
  const full_log_case& c = GetParam();
  std::string before;
  for (int i = 0; i < c.lines_before; ++i) before += "./p" + std::string(46, 'x') + "\n";
  write_file(at("before"), before);
  ASSERT_EQ(mkdir(at("tgt").c_str(), 0755), 0);
  std::vector<std::string> args{"-M", "LOG", "-h", "sha512"};
  for (int i = 0; i < c.sources; ++i) {
    write_file(at("src" + std::to_string(i)), "contents\n");
    args.push_back("src" + std::to_string(i));
  }
  args.push_back("tgt");
  const std::string full = at("full");
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  // The log is copied out before the namespace, and its mount, ends.
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs \"$1\" || exit 77\n"
      "cp before \"$1/log\" && head -c 2097152 /dev/zero > \"$1/fill\" 2>/dev/null\n"
      "log=\"$1/log\"; shift\n"
      "for a; do shift; [ \"$a\" = LOG ] && a=$log; set -- \"$@\" \"$a\"; done\n"
      "\"$@\"; status=$?; cp \"$log\" after; exit $status\n";
  std::vector<std::string> argv{"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", full,
                                INSTALL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::run_options options;
  options.cwd = dir_.path();
  const auto run = run_program(argv, options);
  if (run.status == 77) GTEST_SKIP() << "no private mount here: " << run.err;
  EXPECT_EQ(run.status, 71) << run.err;
  EXPECT_EQ(run.err, "install: " + full + "/log: No space left on device\n");
  const std::string after = read_file(at("after"));
  ASSERT_EQ(after.compare(0, before.size(), before), 0) << "the lines before the run changed";
  const auto entries = test_support::split_lines(after.substr(before.size()));
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(c.entries_kept)) << after;
  for (const auto& entry : entries)
    EXPECT_THAT(entry, testing::MatchesRegex("\\./tgt/src[0-9] type=file mode=0755 size=9 "
                                             "sha512=[0-9a-f]{128}"));
  EXPECT_TRUE(after.empty() || after.back() == '\n') << "a fragment at the end: " << after;
}

INSTANTIATE_TEST_SUITE_P(Table, FullLogTest, ::testing::ValuesIn(FULL_LOG_CASES),
                         test_support::case_name());

// A process of another user that may read the log holds a read lock on it:
// the entry waits a bounded time, then the run ends with a clear message.
TEST_F(EdgesTest, LockHeldByAnotherProcessIsWaitedForABoundedTime) {
  write_file(at("src"), "contents\n");
  write_file(at("log"), "", 0644);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Opened first: nobody may not enter the test's directory.
    const int fd = open(at("log").c_str(), O_RDONLY);
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(3);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder could not lock the log";
  close(ready[0]);
  const auto run = install({"-M", "log", "src", "tgt"});
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(run.status, 71);
  EXPECT_EQ(run.err, "install: can't lock log: held by another process for 10 seconds\n");
  EXPECT_EQ(read_file(at("tgt")), "contents\n");
  EXPECT_EQ(read_file(at("log")), "");
}

// A log the installing user did not make is not appended to: a symbolic
// link planted under its name, a file with a second name, another user's
// file.  Nothing is installed, and the file behind it is unchanged.
TEST_F(EdgesTest, LogPreparedBySomeoneElseIsRefused) {
  write_file(at("src"), "contents\n");
  write_file(at("secret"), "secret\n", 0600);
  ASSERT_EQ(symlink("secret", at("planted").c_str()), 0);
  ASSERT_EQ(link(at("secret").c_str(), at("second").c_str()), 0);
  struct refused_case {
    const char* log;
    const char* error;
  };
  std::vector<refused_case> cases = {
      {"planted", "Too many levels of symbolic links"},
      {"second", "File belongs to another user or has other links"},
  };
  if (geteuid() == 0) {
    write_file(at("theirs"), "", 0666);
    ASSERT_EQ(chown(at("theirs").c_str(), 65534, 65534), 0);
    cases.push_back({"theirs", "File belongs to another user or has other links"});
  }
  for (const refused_case& c : cases) {
    const auto run = install({"-M", c.log, "src", "tgt"});
    EXPECT_EQ(run.status, 71) << c.log;
    EXPECT_EQ(run.err, std::string("install: ") + c.log + ": " + c.error + "\n");
    EXPECT_FALSE(test_support::path_exists(at("tgt"))) << c.log;
  }
  EXPECT_EQ(read_file(at("secret")), "secret\n");
}

// Texts of -o, -g, -T and -f with spaces or a newline: one object, one line.
TEST_F(EdgesTest, LogValuesAreEncoded) {
  write_file(at("src"), "contents\n");
  const auto run = install({"-U", "-M", "log", "-o", "a b", "-g", "g\n./x type=file mode=04755",
                            "-T", "t u", "-f", "nodump uchg", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(at("log")),
            "./tgt type=file uname=a\\040b gname=g\\012./x\\040type=file\\040mode=04755 "
            "mode=0755 size=9 flags=nodump\\040uchg tags=t\\040u\n");
}

// An equal target that another user owns is not kept by -C or -p: they
// could rewrite the "installed" file in place.  It is replaced by a new
// file of the install's owner; one that is the installer's stays.
TEST_F(EdgesTest, EqualTargetOfAnotherUserIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the target away";
  write_file(at("src"), "same\n");
  for (const char* option : {"-C", "-p"}) {
    write_file(at("tgt"), "same\n");
    ASSERT_EQ(chown(at("tgt").c_str(), 65534, 65534), 0);
    const ino_t theirs = test_support::lstat_of(at("tgt")).st_ino;
    auto run = install({option, "src", "tgt"});
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat status = test_support::lstat_of(at("tgt"));
    EXPECT_NE(status.st_ino, theirs) << option;
    EXPECT_EQ(status.st_uid, 0u) << option;
    EXPECT_EQ(read_file(at("tgt")), "same\n");
    // Now the installer's: kept.
    run = install({option, "src", "tgt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test_support::lstat_of(at("tgt")).st_ino, status.st_ino) << option;
    // Asked for nobody, their file is the install's owner's: kept as well.
    ASSERT_EQ(chown(at("tgt").c_str(), 65534, 65534), 0);
    run = install({option, "-o", "65534", "-g", "65534", "src", "tgt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test_support::lstat_of(at("tgt")).st_ino, status.st_ino) << option;
  }
}

// The target computed in a directory is the source itself.
TEST_F(EdgesTest, SourceInstalledOntoItselfIsRefused) {
  write_file(at("f"), "contents\n", 0600);
  const auto run = install({"f", "."});
  EXPECT_EQ(run.status, 64);
  EXPECT_EQ(run.err, "install: f and ./f are the same file\n");
  EXPECT_EQ(test_support::permission_bits(at("f")), 0600u);
  EXPECT_EQ(read_file(at("f")), "contents\n");
}

// -b keeps the old target also when a link replaces it.
TEST_F(EdgesTest, BackupIsKeptWhenALinkReplacesTheTarget) {
  write_file(at("src"), "new\n");
  for (const char* kind : {"h", "s"}) {
    std::remove(at("tgt").c_str());  // after -l h it is the source's other name
    write_file(at("tgt"), "old\n");
    std::remove(at("tgt.old").c_str());
    const auto run = install({"-b", "-v", "-l", kind, "src", "tgt"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(at("tgt.old")), "old\n") << kind;
    EXPECT_EQ(read_file(at("tgt")), "new\n") << kind;
    EXPECT_THAT(run.out, testing::StartsWith("install: tgt -> tgt.old\n")) << kind;
  }
}

// A target that is a symbolic link is replaced, whatever it leads to.
TEST_F(EdgesTest, LinkToASpecialFileIsReplaced) {
  write_file(at("src"), "contents\n");
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
  for (const char* leads_to : {"fifo", "/dev/null"}) {
    std::remove(at("tgt").c_str());
    ASSERT_EQ(symlink(leads_to, at("tgt").c_str()), 0);
    const auto run = install({"src", "tgt"});
    ASSERT_EQ(run.status, 0) << leads_to << ": " << run.err;
    EXPECT_TRUE(S_ISREG(test_support::lstat_of(at("tgt")).st_mode)) << leads_to;
    EXPECT_EQ(read_file(at("tgt")), "contents\n");
  }
  EXPECT_TRUE(S_ISFIFO(test_support::lstat_of(at("fifo")).st_mode));
}

// -D's root is compared in normal form.
TEST_F(EdgesTest, DestinationRootInAnyFormIsTrimmed) {
  write_file(at("src"), "x");
  ASSERT_EQ(mkdir(at("ds").c_str(), 0755), 0);
  for (const char* root : {"ds/", "./ds", "ds//"}) {
    std::remove(at("log").c_str());
    const auto run = install({"-M", "log", "-D", root, "src", "./ds/a"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(at("log")), "./a type=file mode=0755 size=1\n") << root;
  }
}

// Paths up to Linux's limit: the new file, its temporary name and the
// backup are all made relative to the target's directory.
TEST_F(EdgesTest, TargetsUpToTheLongestPathAreInstalled) {
  write_file(at("src"), "new\n");
  std::string dir = dir_.path();
  while (dir.size() < 4000) {
    dir += "/" + std::string(std::min<std::size_t>(200, 4000 - dir.size()), 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string target = dir + "/" + std::string(4090 - dir.size(), 't');
  auto run = install({"src", target});
  ASSERT_EQ(run.status, 0) << run.err;
  write_file(at("strip"), "#!/bin/sh\nif [ \"$1\" = -o ]; then cp \"$4\" \"$2\"; fi\n", 0755);
  run = install({"-b", "-B", ".bak", "-s", "src", target}, {"STRIPBIN=" + at("strip")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_EQ(read_file(target + ".bak"), "new\n");
  EXPECT_THAT(test_support::leftover_temporaries(dir), testing::IsEmpty());
}

// A target whose directory does not exist: the message names the target,
// not a temporary name the user never saw.
TEST_F(EdgesTest, MissingDirectoryIsNamedWithTheTarget) {
  write_file(at("src"), "new\n");
  for (const char* option : {"-v", "-s"}) {
    const auto run = install({option, "src", "nodir/f"}, {"STRIPBIN=/bin/true"});
    EXPECT_EQ(run.status, 71) << option;
    EXPECT_EQ(run.err, "install: nodir/f: No such file or directory\n") << option;
  }
}

// The target's directory is renamed and replaced by a link to another
// directory while the file is being made (by the strip program, which runs
// in the middle of the install): the new file still lands in the directory
// opened at the start, not behind the link.
TEST_F(EdgesTest, RenamedDirectoryDoesNotRedirectTheNewFile) {
  write_file(at("src"), "new\n");
  ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("elsewhere").c_str(), 0755), 0);
  write_file(at("swap"),
             "#!/bin/sh\nmv d d.old && ln -s elsewhere d\n"
             "if [ \"$1\" = -o ]; then cp \"$4\" \"$2\"; fi\n",
             0755);
  for (const char* option : {"-s", "-b"}) {
    if (test_support::path_exists(at("d.old"))) {  // the round before swapped them
      ASSERT_EQ(unlink(at("d").c_str()), 0);
      ASSERT_EQ(rename(at("d.old").c_str(), at("d").c_str()), 0);
    }
    write_file(at("d/f"), "old\n");
    const auto run = install({"-s", option, "src", "d/f"}, {"STRIPBIN=" + at("swap")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(read_file(at("d.old/f")), "new\n") << option;
    EXPECT_FALSE(test_support::path_exists(at("elsewhere/f"))) << option;
    EXPECT_THAT(test_support::list_directory(at("elsewhere")), testing::IsEmpty()) << option;
  }
}

// A termination signal during an install: the strip program is ended, its
// directory removed, and the installer ends by that same signal; the old
// target is untouched.
class SignalTest : public EdgesTest, public testing::WithParamInterface<int> {};

TEST_P(SignalTest, RunsTheCleanUpAndEndsByTheSignal) {
  write_file(at("src"), "new\n");
  write_file(at("tgt"), "old\n");
  write_file(at("strip"), "#!/bin/sh\necho $$ > strip.pid\nexec sleep 30\n", 0755);
  const pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    setenv("STRIPBIN", at("strip").c_str(), 1);
    unsetenv("DONTSTRIP");
    execl(INSTALL_BINARY, INSTALL_BINARY, "-s", "src", "tgt", static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_t strip_program = 0;
  for (int i = 0; i < 500 && strip_program == 0; ++i) {
    usleep(10000);
    if (test_support::path_exists(at("strip.pid"))) {
      const std::string text = read_file(at("strip.pid"));
      if (!text.empty() && text.back() == '\n') strip_program = std::stoi(text);
    }
  }
  ASSERT_GT(strip_program, 0) << "the strip program did not start";
  ASSERT_EQ(kill(installer, GetParam()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(installer, &status, 0), installer);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << status;
  EXPECT_EQ(kill(strip_program, 0), -1) << "the strip program still runs";
  EXPECT_EQ(read_file(at("tgt")), "old\n");
  EXPECT_THAT(test_support::leftover_temporaries(dir_.path()), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, testing::Values(SIGTERM, SIGINT, SIGHUP));

// The same for a named temporary file (a file system without unnamed
// ones): a signal while it is being filled leaves no temporary name.
TEST_F(EdgesTest, SignalWhileANamedTemporaryFileIsFilledLeavesNothing) {
  write_file(at("src"), std::string(std::size_t{32} << 20, 'n'));
  write_file(at("tgt"), "old\n");
  const pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    setenv("LD_PRELOAD", REFUSE_TMPFILE_SHIM, 1);
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
    execl(INSTALL_BINARY, INSTALL_BINARY, "-M", "log", "-h", "sha512", "src", "tgt",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  bool seen = false;
  for (int i = 0; i < 20000 && !seen; ++i) {
    seen = !test_support::leftover_temporaries(dir_.path()).empty();
    if (!seen) usleep(100);
  }
  ASSERT_EQ(kill(installer, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(installer, &status, 0), installer);
  if (WIFEXITED(status)) GTEST_SKIP() << "the install ended before the signal came";
  ASSERT_TRUE(seen);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(read_file(at("tgt")) == "old\n") << "the target was replaced";
  EXPECT_THAT(test_support::leftover_temporaries(dir_.path()), testing::IsEmpty());
}

}  // namespace
