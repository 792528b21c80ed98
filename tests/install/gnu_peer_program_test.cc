// The installer beside GNU install, where callers written for GNU's meet
// it: a recipe in GNU's long options, and an automake and libtool project's
// make install.  Each runs once with either program into a stage of its own,
// and the two stages must hold the same files with the same modes.  Both
// skip where GNU install or the autotools are not there.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"
#include "support/tree_snapshot.h"

namespace {

using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::run_options;
using test_support::run_program;
using test_support::run_result;
using test_support::temp_dir;
using test_support::tree_snapshot;
using test_support::write_file;
using ::testing::HasSubstr;

constexpr char GNU_INSTALL[] = "/usr/bin/install";

bool have_gnu_install() {
  if (access(GNU_INSTALL, X_OK) != 0) return false;
  return run_program({GNU_INSTALL, "--version"}).out.find("GNU coreutils") != std::string::npos;
}

// Runs script with sh -e in cwd; make and the autotools see no flags of an
// outer make.
run_result run_shell(const std::string& cwd, const std::string& script) {
  run_options options;
  options.cwd = cwd;
  options.unset_env = {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "DONTSTRIP", "STRIPBIN", "DESTDIR"};
  options.timeout_seconds = 240;
  return run_program({"/bin/sh", "-ec", script}, options);
}

// The recipe's sources in dir, and a strip program that writes "stripped"
// in place (GNU's call) or to -o FILE (this program's first call).
void prepare_recipe_sources(const temp_dir& dir) {
  write_file(dir / "prog", "#!/bin/sh\necho demo\n", 0755);
  write_file(dir / "demo.1", ".TH DEMO 1\n", 0644);
  const struct timespec times[2] = {{1300000000, 333333333}, {1300000000, 333333333}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "demo.1").c_str(), times, 0), 0);
  write_file(dir / "demo.conf", "setting = 1\n", 0600);
  write_file(dir / "demo.conf.new", "setting = 2\n", 0600);
  write_file(dir / "README", "read me\n", 0600);
  write_file(dir / "NEWS", "news\n", 0600);
  write_file(dir / "COPYING", "copying\n", 0600);
  write_file(dir / "secret", "secret\n", 0600);
  write_file(dir / "fakestrip",
             "#!/bin/sh\nif [ \"$1\" = -o ]; then printf stripped > \"$2\"; else printf stripped > "
             "\"$1\"; fi\n",
             0755);
}

// A packaging recipe as written for GNU install, options spelled out;
// INSTALL is the program.
std::string recipe(bool as_root) {
  std::string script =
      "S=stage\n"
      "$INSTALL --directory --mode=0755 $S/usr/bin $S/usr/share/man/man1 $S/usr/share/doc/demo "
      "$S/etc\n"
      "$INSTALL --directory $S/var/lib/demo\n"
      "$INSTALL --mode=0755 --strip --strip-program=\"$PWD/fakestrip\" prog $S/usr/bin/prog\n"
      "$INSTALL --mode=0644 --preserve-timestamps demo.1 $S/usr/share/man/man1/demo.1\n"
      "$INSTALL --compare --mode=0644 demo.conf $S/etc/demo.conf\n"
      "$INSTALL --compare --mode=0644 demo.conf $S/etc/demo.conf\n"
      "$INSTALL --backup=simple --suffix=.orig --mode=0600 demo.conf.new $S/etc/demo.conf\n"
      "$INSTALL --mode=0644 --target-directory=$S/usr/share/doc/demo README NEWS\n"
      "$INSTALL --no-target-directory --mode=0444 README $S/usr/share/doc/demo/README.txt\n"
      "$INSTALL --verbose --mode=u=rw,go=r COPYING $S/usr/share/doc/demo/ > /dev/null\n"
      "$INSTALL --backup=none --mode=0640 NEWS $S/usr/share/doc/demo/NEWS\n"
      "$INSTALL --backup --suffix=.prev --mode=0644 NEWS $S/usr/share/doc/demo/NEWS\n"
      "$INSTALL -m 644 -t $S/usr/share/doc/demo COPYING\n";
  if (as_root) script += "$INSTALL --owner=65534 --group=65534 --mode=0640 secret $S/etc/secret\n";
  return script;
}

TEST(GnuPeer, RecipeInGnuLongOptionsGivesTheSameFilesAndModes) {
  if (!have_gnu_install()) GTEST_SKIP() << "GNU install is not at " << GNU_INSTALL;
  test_support::scoped_umask mask(022);
  const bool as_root = test_support::running_as_root();
  std::string stages[2];
  const char* const programs[2] = {INSTALL_BINARY, GNU_INSTALL};
  for (int i = 0; i < 2; ++i) {
    temp_dir dir;
    prepare_recipe_sources(dir);
    auto result =
        run_shell(dir.path(), std::string("INSTALL='") + programs[i] + "'\n" + recipe(as_root));
    ASSERT_EQ(result.status, 0) << programs[i] << ": " << result.err;
    stages[i] = tree_snapshot(dir / "stage", {{1300000000333333333LL, "source"}});
  }
  EXPECT_EQ(stages[0], stages[1]);
  // The recipe did what it says.
  EXPECT_THAT(stages[0], HasSubstr("usr/bin/prog file 0755"));
  EXPECT_THAT(stages[0], HasSubstr("[stripped]"));
  EXPECT_THAT(stages[0], HasSubstr("usr/share/man/man1/demo.1 file 0644"));
  EXPECT_THAT(stages[0], HasSubstr("time=source"));
  EXPECT_THAT(stages[0], HasSubstr("etc/demo.conf.orig file 0644"));
  EXPECT_THAT(stages[0], HasSubstr("usr/share/doc/demo/README.txt file 0444"));
  EXPECT_THAT(stages[0], HasSubstr("usr/share/doc/demo/NEWS.prev file 0640"));
  if (as_root) {
    EXPECT_THAT(stages[0], HasSubstr("etc/secret file 0640 65534:65534"));
  }
}

// Backups as GNU names them.  Each case runs both programs in a directory
// of its own holding the target f and the case's other entries, each
// holding its own name; both directories must then hold the same names
// with the same contents, and the case's backup the old f.
struct backup_case {
  const char* name;
  std::vector<std::string> options;  // both programs take them as they are
  std::vector<std::string> entries;  // there besides f
  const char* made;                  // the backup of f the case makes
};

const backup_case BACKUP_CASES[] = {
    {"numbered_none_yet", {"--backup=numbered"}, {}, "f.~1~"},
    {"numbered_after_one", {"--backup=numbered"}, {"f.~1~"}, "f.~2~"},
    {"numbered_above_the_highest", {"--backup=numbered"}, {"f.~1~", "f.~3~"}, "f.~4~"},
    {"numbered_ten_after_nine", {"--backup=numbered"}, {"f.~9~", "f.~10~"}, "f.~11~"},
    {"numbered_beyond_64_bits",
     {"--backup=numbered"},
     {"f.~99999999999999999999~"},
     "f.~100000000000000000000~"},
    {"numbered_beside_a_simple_one", {"--backup=numbered"}, {"f~"}, "f.~1~"},
    {"numbered_not_counting_non_numbers",
     {"--backup=numbered"},
     {"f.~01~", "f.~0~", "f.~1x~", "f.~~", "f.~"},
     "f.~1~"},
    {"numbered_not_counting_other_names",
     {"--backup=numbered"},
     {"g.~5~", "ff.~3~", "f.c.~2~"},
     "f.~1~"},
    {"numbered_ignores_the_suffix", {"--backup=numbered", "--suffix=.bak"}, {}, "f.~1~"},
    {"t_is_numbered", {"--backup=t"}, {"f.~2~"}, "f.~3~"},
    {"numbered_abbreviated", {"--backup=num"}, {}, "f.~1~"},
    {"existing_none_yet", {"--backup=existing"}, {}, "f~"},
    {"existing_only_a_simple_one", {"--backup=existing"}, {"f~"}, "f~"},
    {"existing_with_a_numbered_one", {"--backup=existing"}, {"f.~2~"}, "f.~3~"},
    {"existing_only_non_numbers", {"--backup=existing"}, {"f.~0~", "f.~x~"}, "f~"},
    {"existing_with_a_suffix", {"--backup=existing", "--suffix=.bak"}, {"f~"}, "f.bak"},
    {"existing_with_a_suffix_and_a_numbered_one",
     {"--suffix=.bak", "--backup=existing"},
     {"f.~1~"},
     "f.~2~"},
    {"nil_is_existing", {"--backup=nil"}, {"f.~1~", "f~"}, "f.~2~"},
    {"existing_abbreviated", {"--backup=ex"}, {}, "f~"},
};

class GnuBackupNames : public ::testing::TestWithParam<backup_case> {};

// The names and contents in dir, one "name: contents" line each.
std::string names_and_contents(const temp_dir& dir) {
  std::string listing;
  for (const std::string& name : test_support::list_directory(dir.path()))
    listing += name + ": " + read_file(dir / name) + "\n";
  return listing;
}

TEST_P(GnuBackupNames, SameBackupInTheSameSituation) {
  if (!have_gnu_install()) GTEST_SKIP() << "GNU install is not at " << GNU_INSTALL;
  const backup_case& c = GetParam();
  std::string listings[2];
  const char* const programs[2] = {INSTALL_BINARY, GNU_INSTALL};
  for (int i = 0; i < 2; ++i) {
    temp_dir source;
    write_file(source / "new", "new");
    temp_dir dir;
    write_file(dir / "f", "f");
    for (const std::string& entry : c.entries) write_file(dir / entry, entry);
    std::vector<std::string> command = {programs[i]};
    command.insert(command.end(), c.options.begin(), c.options.end());
    command.push_back(source / "new");
    command.push_back(dir / "f");
    const run_result result = run_program(command);
    ASSERT_EQ(result.status, 0) << programs[i] << ": " << result.err;
    listings[i] = names_and_contents(dir);
  }
  EXPECT_EQ(listings[0], listings[1]);
  EXPECT_THAT(listings[0], HasSubstr(std::string("\n") + c.made + ": f\n"));
  EXPECT_THAT(listings[0], ::testing::StartsWith("f: new\n"));
}

INSTANTIATE_TEST_SUITE_P(Table, GnuBackupNames, ::testing::ValuesIn(BACKUP_CASES),
                         test_support::case_name());

// -m as GNU takes it: the umask never limits the mode, also in clauses
// without a who.  Each text, for a file and for -d's directory, under a
// umask that would take bits from it.
struct mode_peer_case {
  const char* name;
  const char* text;
  mode_t umask_value;
  mode_t file_mode;  // what both make of it for a file
};

const mode_peer_case MODE_PEER_CASES[] = {
    {"plus_x_umask_077", "+x", 077, 0111},
    {"plus_x_umask_027", "+x", 027, 0111},
    {"assign_rw_umask_077", "=rw", 077, 0666},
    {"plus_rwx_umask_022", "+rwx", 022, 0777},
    {"who_then_none_umask_077", "u=rwx,+r", 077, 0744},
    {"cleared_then_w_umask_022", "go=,+w", 022, 0222},
    {"assign_then_minus_x_umask_077", "=rwx,-x", 077, 0666},
    {"minus_w_umask_077", "-w", 077, 0},
    {"who_given_umask_077", "u+x", 077, 0100},
    {"all_given_umask_077", "a+x", 077, 0111},
    {"big_x_umask_077", "+X", 077, 0},
    {"octal_umask_077", "755", 077, 0755},
};

class GnuModes : public ::testing::TestWithParam<mode_peer_case> {};

TEST_P(GnuModes, SameModeWhateverTheUmask) {
  if (!have_gnu_install()) GTEST_SKIP() << "GNU install is not at " << GNU_INSTALL;
  const mode_peer_case& c = GetParam();
  test_support::scoped_umask mask(c.umask_value);
  mode_t modes[2][2] = {};  // [program][file, directory]
  const char* const programs[2] = {INSTALL_BINARY, GNU_INSTALL};
  for (int i = 0; i < 2; ++i) {
    temp_dir dir;
    write_file(dir / "a", "a");
    run_result result = run_program({programs[i], "-m", c.text, dir / "a", dir / "o"});
    ASSERT_EQ(result.status, 0) << programs[i] << ": " << result.err;
    result = run_program({programs[i], "-d", "-m", c.text, dir / "d"});
    ASSERT_EQ(result.status, 0) << programs[i] << ": " << result.err;
    modes[i][0] = test_support::permission_bits(dir / "o");
    modes[i][1] = test_support::permission_bits(dir / "d");
  }
  EXPECT_EQ(modes[0][0], c.file_mode) << std::oct << modes[0][0];
  EXPECT_EQ(modes[0][0], modes[1][0]) << std::oct << modes[0][0] << " " << modes[1][0];
  EXPECT_EQ(modes[0][1], modes[1][1]) << std::oct << modes[0][1] << " " << modes[1][1];
}

INSTANTIATE_TEST_SUITE_P(Table, GnuModes, ::testing::ValuesIn(MODE_PEER_CASES),
                         test_support::case_name());

// A small automake and libtool project: a shared and a static library, a
// program linked to it, a header, a script, a manual page, documentation,
// configuration and nested data.
void write_autotools_project(const temp_dir& dir) {
  write_file(dir / "configure.ac",
             "AC_INIT([demo], [1.0])\n"
             "AC_CONFIG_SRCDIR([main.c])\n"
             "AC_CONFIG_AUX_DIR([build-aux])\n"
             "AC_CONFIG_MACRO_DIRS([m4])\n"
             "AM_INIT_AUTOMAKE([foreign])\n"
             "AC_PROG_CC\n"
             "LT_INIT\n"
             "AC_CONFIG_FILES([Makefile])\n"
             "AC_OUTPUT\n");
  write_file(dir / "Makefile.am",
             "ACLOCAL_AMFLAGS = -I m4\n"
             "lib_LTLIBRARIES = libdemo.la\n"
             "libdemo_la_SOURCES = demo.c\n"
             "libdemo_la_LDFLAGS = -version-info 2:0:1\n"
             "include_HEADERS = demo.h\n"
             "bin_PROGRAMS = demo\n"
             "demo_SOURCES = main.c\n"
             "demo_LDADD = libdemo.la\n"
             "dist_bin_SCRIPTS = demo-script\n"
             "dist_man_MANS = demo.1\n"
             "dist_doc_DATA = README\n"
             "dist_sysconf_DATA = demo.conf\n"
             "nobase_dist_pkgdata_DATA = data/one.txt data/sub/two.txt\n");
  write_file(dir / "demo.h", "int demo_answer(void);\n");
  write_file(dir / "demo.c", "#include \"demo.h\"\nint demo_answer(void) { return 42; }\n");
  write_file(dir / "main.c",
             "#include <stdio.h>\n#include \"demo.h\"\n"
             "int main(void) { printf(\"%d\\n\", demo_answer()); return 0; }\n");
  write_file(dir / "demo-script", "#!/bin/sh\necho script\n", 0755);
  write_file(dir / "demo.1", ".TH DEMO 1\n");
  write_file(dir / "README", "read me\n");
  write_file(dir / "demo.conf", "answer = 42\n");
  ASSERT_EQ(mkdir((dir / "data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "data/sub").c_str(), 0755), 0);
  write_file(dir / "data/one.txt", "one\n");
  write_file(dir / "data/sub/two.txt", "two\n");
}

TEST(GnuPeer, AutomakeAndLibtoolMakeInstallGivesTheSameTree) {
  if (!have_gnu_install()) GTEST_SKIP() << "GNU install is not at " << GNU_INSTALL;
  if (run_shell("/", "command -v autoreconf libtoolize automake make cc >/dev/null").status != 0)
    GTEST_SKIP() << "autoconf, automake, libtool, make or cc is not installed";
  test_support::scoped_umask mask(022);
  temp_dir dir;
  write_autotools_project(dir);
  auto result = run_shell(dir.path(),
                          "autoreconf -fi >autoreconf.log 2>&1\n"
                          "./configure INSTALL='" +
                              std::string(GNU_INSTALL) +
                              " -c' >configure.log 2>&1\n"
                              "make -j4 >make.log 2>&1\n");
  ASSERT_EQ(result.status, 0) << result.err << read_file(dir / "make.log");

  result = run_shell(dir.path(), "make install DESTDIR=\"$PWD/stage-gnu\" >gnu.log 2>&1");
  ASSERT_EQ(result.status, 0) << read_file(dir / "gnu.log");
  result = run_shell(dir.path(), std::string("make install DESTDIR=\"$PWD/stage-sys\" INSTALL='") +
                                     INSTALL_BINARY + " -c' >sys.log 2>&1");
  ASSERT_EQ(result.status, 0) << read_file(dir / "sys.log");
  // The install really went through this program.
  EXPECT_THAT(read_file(dir / "sys.log"), HasSubstr(std::string(INSTALL_BINARY) + " -c"));

  const std::string by_gnu = tree_snapshot(dir / "stage-gnu");
  const std::string by_this = tree_snapshot(dir / "stage-sys");
  EXPECT_EQ(by_this, by_gnu);
  EXPECT_THAT(by_this, HasSubstr("usr/local/bin/demo file 0755"));
  EXPECT_THAT(by_this, HasSubstr("usr/local/lib/libdemo.so.1 link 0777"));
  EXPECT_THAT(by_this, HasSubstr("usr/local/lib/libdemo.la file 0755"));
  EXPECT_THAT(by_this, HasSubstr("usr/local/lib/libdemo.a file 0644"));
  EXPECT_THAT(by_this, HasSubstr("usr/local/share/demo/data/sub/two.txt file 0644"));
  EXPECT_THAT(by_this, HasSubstr("usr/local/share/man/man1/demo.1 file 0644"));
}

}  // namespace
