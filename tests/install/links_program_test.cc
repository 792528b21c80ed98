// install -l on the built program: hard, symbolic, absolute, relative and
// mixed links, replacing what is in the target's place, and their log
// entries.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::expand;
using test_support::leftover_temporaries;
using test_support::path_exists;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::run_options;
using test_support::run_program;
using test_support::run_result;
using test_support::temp_dir;
using test_support::write_file;

// Gives an empty string when the path does not resolve. PATH_MAX is the size realpath() needs for
// a buffer supplied by the caller.
std::string real_path(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) != nullptr ? buffer : "";
}

// Looks at the link itself, not at what it leads to. A failed lstat is recorded as a test failure
// but does not end the test, since ASSERT macros cannot be used in a function that returns a
// value. The caller then gets a zeroed struct, whose mode is neither a regular file nor a
// directory.
struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Follows symbolic links, unlike lstat_of. A hard link and a symbolic link to the same file
// therefore both give the source's number, so tests over several kinds of link can share one
// check. The device is not compared, so equal numbers mean the same file only within one file
// system.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// readlink() adds no terminating null, so the string is built from the returned length. On failure
// the placeholder text is returned, which makes the caller's comparison fail with a readable
// message.
std::string link_text(const std::string& path) {
  char buffer[PATH_MAX];
  ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
  return length < 0 ? "<not a symbolic link>" : std::string(buffer, static_cast<size_t>(length));
}

class LinksProgram : public testing::Test {
 protected:
  // The work directory resolved, so that resolved texts can be predicted.
  LinksProgram() : root_(real_path(dir_.path())) {}

  // Relative operands, and a relative -M log, are taken from cwd, which is the work directory
  // unless a test names another.
  run_result install(const std::vector<std::string>& args, const std::string& cwd = "") {
    return test_support::run_install(cwd.empty() ? root_ : cwd, args);
  }

  std::string at(const std::string& name) const { return root_ + "/" + name; }

  // Makes each prefix of the path in turn: "a/b/c" gives a, then a/b, then a/b/c under the root.
  // The results of mkdir are ignored, so a prefix left by an earlier call, such as a for "a/d"
  // after "a/b/c", does no harm. A real failure shows up later, when something is put into the
  // directory.
  void make_dirs(const std::string& relative) {
    std::string path = root_;
    std::size_t start = 0;
    while (start < relative.size()) {
      std::size_t slash = relative.find('/', start);
      if (slash == std::string::npos) slash = relative.size();
      path += "/" + relative.substr(start, slash - start);
      ::mkdir(path.c_str(), 0755);
      start = slash + 1;
    }
  }

  // Must stay declared before root_: members are initialised in order of declaration, and root_ is
  // computed from this directory's path.
  temp_dir dir_;
  std::string root_;
};

// same_file: the target already is a second name of the source, so the
// rename has nothing to do and the temporary name must still go.
enum class old_target { none, file, symlink, same_file };

// The names are indexed by the enumerator's value, so they must be kept in the order of
// old_target. The function sits in the enum's own namespace, where googletest finds it by
// argument-dependent lookup.
void PrintTo(old_target kind, std::ostream* os) {
  constexpr const char* names[] = {"none", "file", "symlink", "same_file"};
  *os << names[static_cast<int>(kind)];
}

class HardLink : public LinksProgram, public testing::WithParamInterface<old_target> {};

// Each kind of old target must lead to the same end state, so the checks after the run do not
// depend on the parameter.
TEST_P(HardLink, TargetBecomesASecondNameOfTheSource) {
  write_file(at("src"), "new contents\n", 0640);
  if (GetParam() == old_target::file) write_file(at("tgt"), "old, longer contents\n");
  if (GetParam() == old_target::same_file) {
    ASSERT_EQ(::link(at("src").c_str(), at("tgt").c_str()), 0);
  }
  // The old link dangles on purpose: the install has to replace the link itself and cannot work on
  // whatever it leads to.
  if (GetParam() == old_target::symlink) {
    ASSERT_EQ(::symlink("elsewhere", at("tgt").c_str()), 0);
  }

  run_result run = install({"-v", "-l", "h", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "install: link src -> tgt\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(inode_of(at("tgt")), inode_of(at("src")));
  EXPECT_TRUE(S_ISREG(lstat_of(at("tgt")).st_mode));
  // Both names share one inode, so a chmod of the target would show up on the source. 0640 is the
  // mode src was written with.
  EXPECT_EQ(lstat_of(at("src")).st_mode & 07777, 0640u) << "a hard-linked file is not chmod'ed";
  EXPECT_EQ(leftover_temporaries(root_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OldTarget, HardLink,
                         testing::Values(old_target::none, old_target::file, old_target::symlink,
                                         old_target::same_file));

// The checks use lstat on tgt, so a second symbolic link would not pass, although following it
// would reach the same file. The log entry describes the file reached as well: 0640 and the 3
// bytes of "abc".
TEST_F(LinksProgram, HardLinkToASymbolicLinkNamesTheFileItLeadsTo) {
  write_file(at("file"), "abc", 0640);
  ASSERT_EQ(::symlink("file", at("src").c_str()), 0);
  run_result run = install({"-M", "log", "-l", "h", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(S_ISREG(lstat_of(at("tgt")).st_mode));
  EXPECT_EQ(lstat_of(at("tgt")).st_ino, lstat_of(at("file")).st_ino);
  EXPECT_EQ(read_file(at("log")), "./tgt type=file mode=0640 size=3\n");
}

// The source is missing, so the link call itself fails. The old target must still be whole at that
// point, which means it may not be removed before the new link exists.
TEST_F(LinksProgram, HardLinkFailureLeavesTargetAndNoTemporary) {
  write_file(at("tgt"), "kept\n");
  run_result run = install({"-l", "h", "missing", "tgt"});
  EXPECT_EQ(run.status, 71);
  EXPECT_EQ(run.err, "install: link missing -> tgt: No such file or directory\n");
  EXPECT_EQ(read_file(at("tgt")), "kept\n");
  EXPECT_EQ(leftover_temporaries(root_), std::vector<std::string>{});
}

// One run of install -l and the text the new link must hold. An empty cwd means the work directory
// itself, and expand() is applied to source, target, expected and made, so "@" works in all four.
struct symlink_case {
  const char* what;
  const char* letters;
  std::string source;  // "@" stands for the resolved work directory
  std::string target;
  std::string cwd;  // relative to the work directory
  std::string expected;
  std::string made = "";  // where the link is, when not at the target
};

class SymbolicLink : public LinksProgram, public testing::WithParamInterface<symlink_case> {};

// Builds one fixed tree for all the cases, runs the install, then checks the link twice: by its
// stored text and by whether following it arrives at the source.
TEST_P(SymbolicLink, StoresTheExpectedText) {
  const symlink_case& c = GetParam();
  // lib and libexec are both here because they share their first letters but are different
  // components. A comparison by characters would take the one for a parent of the other.
  for (const char* dir : {"usr/lib", "a/b/c", "a/d", "lib", "libexec", "x/y/z", "x/z", "real/sub"})
    make_dirs(dir);
  write_file(at("usr/lib/libfoo.so.1"), "lib\n");
  write_file(at("lib/foo.so"), "lib\n");
  write_file(at("x/y/file"), "file\n");
  write_file(at("real/sub/f"), "f\n");
  ASSERT_EQ(::symlink("real", at("alias").c_str()), 0);

  std::string source = expand(c.source, root_);
  std::string target = expand(c.target, root_);
  std::string cwd = c.cwd.empty() ? root_ : at(c.cwd);
  run_result run = install({"-l", c.letters, source, target}, cwd);
  ASSERT_EQ(run.status, 0) << c.what << ": " << run.err;
  std::string made = c.made.empty() ? target : expand(c.made, root_);
  // A relative target belongs to the directory the install ran in, not to that of the test. With
  // cwd "x" and target "link" the link is looked for at x/link under the root.
  if (made[0] != '/') made = cwd + "/" + made;
  EXPECT_EQ(link_text(made), expand(c.expected, root_)) << c.what;
  // The text alone could match a wrong expectation in the table, so the link is also followed. A
  // relative source is resolved from cwd, as the install saw it: "../y/file" from x/z is x/y/file.
  // The inode check is made only if the source exists, because stat on a dangling link fails.
  std::string reached = source[0] == '/' ? source : cwd + "/" + source;
  if (path_exists(reached)) {
    EXPECT_EQ(inode_of(made), inode_of(reached)) << c.what;
  }
}

// Relative texts are counted from the resolved directory that holds the link. For a/b/c seen from
// a/d the shared part is a, so one step up and then b/c gives "../b/c"; from x/y/z nothing is
// shared and three steps up are needed. For a link at alias/link the directory resolves to real,
// so real/sub/f becomes "sub/f". When the target is a directory, the link gets the source's last
// component as its name, and the made field says where that is.
const symlink_case symlink_cases[] = {
    {"-l s keeps a relative source", "s", "../y/file", "link", "x/z", "../y/file"},
    {"-l s keeps an absolute source", "s", "@/x/y/file", "link", "", "@/x/y/file"},
    {"-l rs keeps a relative source", "rs", "x/y/file", "link", "", "x/y/file"},
    {"-l as resolves a relative source", "as", "x/y/../y/file", "link", "", "@/x/y/file"},
    {"-l as resolves links in the source", "as", "alias/sub/f", "link", "", "@/real/sub/f"},
    {"-l rs beside the source", "rs", "@/usr/lib/libfoo.so.1", "@/usr/lib/libfoo.so", "",
     "libfoo.so.1"},
    {"-l rs one directory over", "rs", "@/a/b/c", "@/a/d/e", "", "../b/c"},
    {"-l rs prefix inside a component", "rs", "@/lib/foo.so", "@/libexec/foo.so", "",
     "../lib/foo.so"},
    {"-l rs link inside the source", "rs", "@/a/b/c", "@/a/b/c/d", "", "../c"},
    {"-l rs three levels down", "rs", "@/a/b/c", "@/x/y/z/w", "", "../../../a/b/c"},
    {"-l rs target without a directory", "rs", "@/x/y/file", "link", "x", "y/file"},
    {"-l rs target reached through a link", "rs", "@/real/sub/f", "@/alias/link", "", "sub/f"},
    {"-l rs into a directory operand", "rs", "@/x/y/file", "@/a/d", "", "../../x/y/file",
     "@/a/d/file"},
    {"-l r alone makes a relative symbolic link", "r", "@/a/b/c", "@/a/e", "", "b/c"},
};

INSTANTIATE_TEST_SUITE_P(Texts, SymbolicLink, testing::ValuesIn(symlink_cases));

// The stored text is the operand as given, "src", with no directory added. Verbose output must be
// the one symlink line, with nothing said about the old file.
TEST_F(LinksProgram, SymbolicLinkReplacesAnExistingFileThroughOneRename) {
  write_file(at("src"), "src\n");
  write_file(at("tgt"), "old\n");
  run_result run = install({"-v", "-l", "s", "src", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "install: symlink src -> tgt\n");
  EXPECT_EQ(link_text(at("tgt")), "src");
  EXPECT_EQ(leftover_temporaries(root_), std::vector<std::string>{});
}

// Plain s stores its text without looking at the source, so a missing source is no error. The as
// and rs forms must resolve the source first and fail there, before a link is made.
TEST_F(LinksProgram, DanglingSymbolicLinkAndUnresolvableAbsoluteOne) {
  run_result run = install({"-l", "s", "missing", "dangling"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(link_text(at("dangling")), "missing");

  run = install({"-l", "as", "missing", "absolute"});
  EXPECT_EQ(run.status, 71);
  EXPECT_EQ(run.err, "install: missing: realpath: No such file or directory\n");
  EXPECT_FALSE(path_exists(at("absolute")));

  // The source is absolute here because rs keeps a relative one as it stands, and then the missing
  // file would not be noticed.
  run = install({"-l", "rs", at("missing"), "relative"});
  EXPECT_EQ(run.status, 71);
  EXPECT_EQ(run.err, "install: " + at("missing") + ": realpath: No such file or directory\n");
}

struct failure_case {
  const char* what;
  const char* letters;
  const char* source;
  const char* target;
  const char* err;
};

class LinkFailure : public LinksProgram, public testing::WithParamInterface<failure_case> {};

// src exists for the cases that need one, so the cause of their failure is the missing target
// directory. The check on the target shows that no partial link stays behind.
TEST_P(LinkFailure, EndsWithTheMessageAndStatus71) {
  const failure_case& c = GetParam();
  write_file(at("src"), "src\n");
  run_result run = install({"-v", "-l", c.letters, c.source, c.target});
  EXPECT_EQ(run.status, 71) << c.what;
  EXPECT_EQ(run.err, c.err) << c.what;
  EXPECT_FALSE(path_exists(at(c.target))) << c.what;
}

// In the mixed case the hard link fails because the source is missing. That must be reported as it
// is: falling back to a symbolic link would succeed and leave a dangling one. Only the
// cross-device failure, tested in AcrossFileSystems, leads to the fallback.
const failure_case failure_cases[] = {
    {"hard link into a missing directory", "h", "src", "nodir/link",
     "install: link src -> nodir/link: No such file or directory\n"},
    {"symbolic link into a missing directory", "s", "src", "nodir/link",
     "install: symlink src -> nodir/link: No such file or directory\n"},
    {"mixed link, not across file systems", "m", "missing", "link",
     "install: link missing -> link: No such file or directory\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, LinkFailure, testing::ValuesIn(failure_cases));

// The source resolves, so the failure comes from the target's side. The message names the
// directory part, "nodir", because the link itself does not exist yet and cannot be resolved.
TEST_F(LinksProgram, TargetDirectoryThatCannotBeResolved) {
  write_file(at("src"), "src\n");
  run_result run = install({"-l", "rs", at("src"), "nodir/link"});
  EXPECT_EQ(run.status, 71);
  EXPECT_EQ(run.err, "install: nodir: realpath: No such file or directory\n");
}

// A directory operand puts the link at dir/src: what stands there decides.
class DirectoryInTheWay : public LinksProgram, public testing::WithParamInterface<const char*> {};

// The source is given as an absolute path so that the s form works too: the text "src" stored at
// dir/src would lead to itself, and the inode check would fail.
TEST_P(DirectoryInTheWay, EmptyOneIsReplaced) {
  write_file(at("src"), "src\n");
  make_dirs("dir/src");
  run_result run = install({"-l", GetParam(), at("src"), "dir"});
  ASSERT_EQ(run.status, 0) << run.err;
  struct stat st = lstat_of(at("dir/src"));
  EXPECT_FALSE(S_ISDIR(st.st_mode));
  EXPECT_EQ(inode_of(at("dir/src")), inode_of(at("src")));
  EXPECT_EQ(leftover_temporaries(at("dir")), std::vector<std::string>{});
}

// The file inside must survive, and the temporary name made beside dir/src must be cleaned up
// after the failed replacement. The search for leftovers is in dir, not in the root, because that
// is the target's directory.
TEST_P(DirectoryInTheWay, NonEmptyOneIsRefusedAndTheTemporaryRemoved) {
  write_file(at("src"), "src\n");
  make_dirs("dir/src");
  write_file(at("dir/src/inside"), "inside\n");
  run_result run = install({"-l", GetParam(), at("src"), "dir"});
  EXPECT_EQ(run.status, 71);
  EXPECT_EQ(run.err, "install: dir/src: Directory not empty\n");
  EXPECT_EQ(read_file(at("dir/src/inside")), "inside\n");
  EXPECT_EQ(leftover_temporaries(at("dir")), std::vector<std::string>{});
}

// Covers hard, symbolic and mixed links. Everything lies on one file system here, so m ends as a
// hard link.
INSTANTIATE_TEST_SUITE_P(Kinds, DirectoryInTheWay, testing::Values("h", "s", "as", "rs", "m"));

// Replacing a by a link to itself would drop the last name of the file and lose its contents. The
// refusal has its own status, 64, where failed link operations end with 71.
TEST_F(LinksProgram, SymbolicLinkOntoItsOwnOnlyFileIsRefused) {
  write_file(at("a"), "precious\n");
  run_result run = install({"-l", "s", "a", "a"});
  EXPECT_EQ(run.status, 64);
  EXPECT_EQ(run.err, "install: a and a are the same file\n");
  EXPECT_EQ(read_file(at("a")), "precious\n");
  EXPECT_EQ(leftover_temporaries(root_), std::vector<std::string>{});

  // With a second name the contents survive, so the link is made.
  ASSERT_EQ(::link(at("a").c_str(), at("b").c_str()), 0);
  // Now b is replaced by a link to a, and a still names the file.
  run = install({"-l", "s", "a", "b"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(link_text(at("b")), "a");
}

class ProtectedTarget : public LinksProgram, public testing::WithParamInterface<const char*> {};

// Linux refuses to rename over or unlink an immutable file, even for root, so the install has to
// clear the flag on the old target before it can succeed.
TEST_P(ProtectedTarget, IsReplaced) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "immutable flag needs root";
  write_file(at("src"), "src\n");
  write_file(at("tgt"), "old\n");
  if (!test_support::set_inode_flags(at("tgt"), FS_IMMUTABLE_FL))
    GTEST_SKIP() << "file system keeps no file flags";
  run_result run = install({"-l", GetParam(), "src", "tgt"});
  // A target that is still immutable could not be deleted with the temporary directory. The flag
  // is therefore cleared before the ASSERT below can leave the test.
  if (run.status != 0) test_support::set_inode_flags(at("tgt"), 0);  // let the directory go
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(inode_of(at("tgt")), inode_of(at("src")));
  EXPECT_EQ(leftover_temporaries(root_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ProtectedTarget, testing::Values("s", "h"));

// Nested directories under the work directory whose absolute, resolved
// name has exactly length characters.
std::string deep_directory(const std::string& root, std::size_t length) {
  std::string path = root;
  while (path.size() < length) {
    // Each component is at most 200 characters, below the usual limit of 255 for one name. The 1
    // taken off is for the slash: with 150 characters left, the component is 149 long.
    std::size_t component = std::min<std::size_t>(200, length - path.size() - 1);
    if (component == 0) {  // one character left: cannot be "/" alone
      path.pop_back();
      component = 2;
    }
    path += "/" + std::string(component, 'd');
    ::mkdir(path.c_str(), 0755);
  }
  return path;
}

// A length on either side of the limit, with the outcome expected for it. Status 1 sets the
// overlong name apart from the 71 of a failed system call.
struct long_name_case {
  const char* what;
  std::size_t resolved_length;  // of the link's absolute name
  int status;
  bool too_long;
};

class ResolvedLinkPath : public LinksProgram, public testing::WithParamInterface<long_name_case> {};

TEST_P(ResolvedLinkPath, MustFitTheBuffer) {
  const long_name_case& c = GetParam();
  write_file(at("src"), "src\n");
  std::string dir = deep_directory(root_, 4000);
  // The last component fills the name up to the wanted length, less one for the slash. With a
  // directory of 4000 characters, 4095 needs 94 letters and 4096 needs 95. With its terminating
  // null, the first just fills a buffer of 4096 bytes and the second no longer fits.
  std::string target = dir + "/" + std::string(c.resolved_length - dir.size() - 1, 'n');
  run_result run = install({"-l", "rs", at("src"), target});
  EXPECT_EQ(run.status, c.status) << c.what << ": " << run.err;
  if (c.too_long) {
    EXPECT_EQ(run.err, "install: resolved pathname too long\n");
    EXPECT_FALSE(path_exists(target));
  } else {
    EXPECT_EQ(inode_of(target), inode_of(at("src")));
  }
}

const long_name_case long_name_cases[] = {
    {"4095 characters fit", 4095, 0, false},
    {"4096 characters do not", 4096, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Limits, ResolvedLinkPath, testing::ValuesIn(long_name_cases));

// Targets up to Linux's limit for a path: the temporary name is made in
// the target's directory, relative to its descriptor, and fits whenever
// the target does.
TEST_F(LinksProgram, TargetsUpToTheLongestPathAreReplaced) {
  write_file(at("src"), "src\n");
  // A directory this long leaves little room for the target's name: at 4080 characters, 4095 -
  // 4080 - 1 gives 14. A longer temporary name joined to the whole path would go over the limit.
  std::string dir = deep_directory(root_, 4080);
  for (const char* kind : {"s", "h"}) {
    std::string target = dir + "/" + std::string(4095 - dir.size() - 1, 't');
    // Lets the second round start from a plain old file again and not from a link to src. In the
    // first round there is nothing to remove, and the error is ignored.
    std::remove(target.c_str());  // the symbolic link of the first round
    write_file(target, "old\n");
    run_result run = install({"-l", kind, at("src"), target});
    EXPECT_EQ(run.status, 0) << kind << ": " << run.err;
    EXPECT_EQ(read_file(target), "src\n") << kind;
    EXPECT_EQ(leftover_temporaries(dir), std::vector<std::string>{});
  }
}

// Options put between "-M log" and the operands src and tgt, and the whole log expected after the
// run.
struct log_case {
  const char* what;
  std::vector<std::string> options;
  std::string expected;  // "@" is the work directory
};

class LinkLog : public LinksProgram, public testing::WithParamInterface<log_case> {};

// The whole log is compared, so a second entry or a missing newline fails as well.
TEST_P(LinkLog, OneEntryOfTheRightKind) {
  const log_case& c = GetParam();
  write_file(at("src"), "abc", 0640);
  std::vector<std::string> args = {"-M", "log"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"src", "tgt"});
  // Owner and group depend on who runs the test, so they are noted before the install and compared
  // afterwards. A hard link shares its inode with src, so a change made through tgt would be
  // visible here.
  struct stat before = lstat_of(at("src"));
  run_result run = install(args);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_file(at("log")), expand(c.expected, root_)) << c.what;
  // -o, -g, -m and -f only show in the entry: the file keeps its attributes.
  struct stat after = lstat_of(at("src"));
  EXPECT_EQ(after.st_mode & 07777, 0640u) << c.what;
  EXPECT_EQ(after.st_uid, before.st_uid) << c.what;
  EXPECT_EQ(after.st_gid, before.st_gid) << c.what;
  // Only these three flags are looked at, because a file system may set others of its own, as ext4
  // does for files stored in extents.
  EXPECT_EQ(test_support::inode_flags(at("src")) & (FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL),
            0)
      << c.what;
}

// Belongs to the contents "abc" that LinkLog writes to src; if those change, this and the size=3
// entries must change too.
const std::string abc_sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// A symbolic link is logged with mode 0755 unless -m is given, whatever the mode of src. A hard
// link shows the file's own 0640 and its size, and -m replaces the mode in the entry alone. The
// numeric operands of -o and -g appear as they were given.
const log_case log_cases[] = {
    {"symbolic link", {"-l", "s"}, "./tgt type=link mode=0755 link=src\n"},
    {"absolute link", {"-l", "as"}, "./tgt type=link mode=0755 link=@/src\n"},
    {"settings only shown",
     {"-l", "s", "-o", "0", "-g", "0", "-m", "600"},
     "./tgt type=link uname=0 gname=0 mode=0600 link=src\n"},
    {"hard link: own permission bits", {"-l", "h"}, "./tgt type=file mode=0640 size=3\n"},
    {"hard link with digest",
     {"-l", "h", "-h", "sha256"},
     "./tgt type=file mode=0640 size=3 sha256=" + abc_sha256 + "\n"},
    {"hard link with -m", {"-l", "h", "-m", "444"}, "./tgt type=file mode=0444 size=3\n"},
    {"hard link: settings only shown",
     {"-l", "h", "-o", "4444", "-g", "4445", "-f", "nodump"},
     "./tgt type=file uname=4444 gname=4445 mode=0640 size=3 flags=nodump\n"},
    {"mixed link on one file system", {"-l", "m"}, "./tgt type=file mode=0640 size=3\n"},
};

INSTANTIATE_TEST_SUITE_P(Entries, LinkLog, testing::ValuesIn(log_cases));

// The link must still be made and the run must succeed; just the log entry is left out.
TEST_F(LinksProgram, HardLinkToSomethingOtherThanAFileIsNotLogged) {
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  run_result run = install({"-M", "log", "-l", "h", "fifo", "tgt"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(S_ISFIFO(lstat_of(at("tgt")).st_mode));
  EXPECT_EQ(read_file(at("log")), "");
}

// Two file systems: a tmpfs mounted in a private mount namespace, so the
// mount is gone when the shell ends.  What happened there is printed by the
// same shell.
class AcrossFileSystems : public LinksProgram {
 protected:
  // A skip in SetUp keeps the test body from running. The directory mnt is the mount point that
  // in_namespace uses.
  void SetUp() override {
    if (!test_support::running_as_root()) GTEST_SKIP() << "mounting needs root";
    write_file(at("src"), "src\n");
    make_dirs("mnt");
  }

  // Runs script with the tmpfs mounted on mnt. The word "sh" after the script becomes $0, so $1 is
  // the install program, $2 the source outside the mount and $3 the mount point. Status 99 means
  // the mount could not be made, and callers must turn it into a skip before checking anything
  // else.
  run_result in_namespace(const std::string& script) {
    // Tries the namespace with /bin/true first, so that a refusal by unshare is not mistaken for a
    // failure of the script.
    run_result probe =
        run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
    if (probe.status != 0) {
      probe.status = 99;  // no namespace here: skipped like a failed mount
      return probe;
    }
    std::string mount = "mount -t tmpfs tmpfs " + at("mnt") + " || exit 99; ";
    return run_program({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                        mount + script, "sh", INSTALL_BINARY, at("src"), at("mnt")},
                       run_options{{}, {}, root_, "", 60});
  }
};

// The first run creates a link and shows both attempts through -v; the second replaces an existing
// file. The closing ls takes the place of leftover_temporaries, since the mount cannot be seen
// from the test process. The log can be read afterwards because it lies in the work directory,
// outside the tmpfs.
TEST_F(AcrossFileSystems, MixedFallsBackToASymbolicLink) {
  run_result run = in_namespace(
      "\"$1\" -v -M log -l m \"$2\" \"$3/new\" || exit $?; "
      "echo old > \"$3/old\"; \"$1\" -l m \"$2\" \"$3/old\" || exit $?; "
      "readlink \"$3/new\" \"$3/old\"; ls -a \"$3\"");
  if (run.status == 99) GTEST_SKIP() << "cannot mount here: " << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  std::string source = at("src");
  std::string target = at("mnt/new");
  EXPECT_EQ(run.out, "install: link " + source + " -> " + target + "\ninstall: symlink " + source +
                         " -> " + target + "\n" + source + "\n" + source + "\n.\n..\nnew\nold\n");
  EXPECT_EQ(run.err, "");
  // The entry puts "." before an absolute target, so the name reads "./" followed by the full
  // path. The type is link, for what was made in the end and not for the hard link tried first.
  EXPECT_EQ(read_file(at("log")), "." + target + " type=link mode=0755 link=" + source + "\n");
}

// The install is followed by ";" and not by "|| exit", so the script goes on after the expected
// failure. Its status is printed as text, and the shell's own status is that of the final ls,
// which is why 0 is expected below. The old file must keep its contents and have no temporary
// beside it.
TEST_F(AcrossFileSystems, HardFailsWithTheCrossDeviceText) {
  run_result run = in_namespace(
      "echo old > \"$3/old\"; \"$1\" -l h \"$2\" \"$3/old\"; echo status=$?; "
      "cat \"$3/old\"; ls -a \"$3\"");
  if (run.status == 99) GTEST_SKIP() << "cannot mount here: " << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "status=71\nold\n.\n..\nold\n");
  EXPECT_EQ(run.err, "install: link " + at("src") + " -> " + at("mnt/old") +
                         ": Invalid cross-device link\n");
}

}  // namespace
