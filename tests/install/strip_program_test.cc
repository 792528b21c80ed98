// The strip step, run as a whole program with small shell scripts standing in
// for the strip program (named by STRIPBIN, or found as "strip" on PATH).
// The program works on the new file in a private directory beside the
// target, which it reaches through the installer's descriptor of it.
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "support/case_names.h"
#include "support/install_run.h"
#include "support/test_support.h"

namespace {

using test_support::leftover_temporaries;
using test_support::list_directory;
using test_support::path_exists;
using test_support::permission_bits;
using test_support::PrintTo;  // table cases show as their names
using test_support::read_file;
using test_support::read_if_exists;
using test_support::run_install;
using test_support::split_lines;
using test_support::stat_of;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class StripTest : public test_support::InstallProgramTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(at("bin").c_str(), 0755), 0);
    write_file(at("s"), "unstripped");
  }

  // A strip program that records its arguments, then runs body.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = at("bin/" + name);
    write_file(path, "#!/bin/sh\necho \"$#:$*\" >> '" + at("calls") + "'\n" + body + "\n", 0755);
    return path;
  }
  std::vector<std::string> calls() {
    return path_exists(at("calls")) ? split_lines(read_file(at("calls")))
                                    : std::vector<std::string>{};
  }
  test_support::run_result install(const std::vector<std::string>& args,
                                   const std::string& program) {
    return run_install(dir_.path(), args, {"STRIPBIN=" + program}, {"DONTSTRIP"});
  }
  // The same, killed after a few seconds: a hang shows as 128 + SIGKILL.
  test_support::run_result install_briefly(const std::vector<std::string>& args,
                                           const std::string& program) {
    std::vector<std::string> argv{INSTALL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::run_options options;
    options.cwd = dir_.path();
    options.env = {"STRIPBIN=" + program};
    options.unset_env = {"DONTSTRIP"};
    options.timeout_seconds = 10;
    return test_support::run_program(argv, options);
  }
};

// Writes "stripped:" and the source to the -o path, or appends "+inplace".
// What the strip program is given, and the file's name in messages.
constexpr char PROGRAM_PATH[] = "/proc/self/fd/[0-9]+/t";
constexpr char WORKSPACE_FILE[] = "INS@[A-Za-z0-9]{6}/t";

constexpr char GOOD_STRIP[] =
    "if [ \"$1\" = -o ]; then printf stripped: > \"$2\" && cat \"$4\" >> \"$2\"; "
    "else printf +inplace >> \"$1\"; fi";

TEST_F(StripTest, StripsFromTheSourceIntoTheTemporaryFile) {
  auto result = install({"-s", "-M", "log", "-h", "sha256", "s", "t"}, script("good", GOOD_STRIP));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
  EXPECT_EQ(read_file(at("s")), "unstripped");
  EXPECT_THAT(calls(), ElementsAre(MatchesRegex(std::string("4:-o ") + PROGRAM_PATH + " -- s")));
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
  // The logged digest is that of the stripped file.
  auto sum = test_support::run_program({"/usr/bin/sha256sum", at("t")});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(read_file(at("log")),
            "./t type=file mode=0755 size=19 sha256=" + sum.out.substr(0, 64) + "\n");
}

// A strip program may write a new file at the -o name.  The flush of -S
// must reach the file that is renamed onto the target, once, before the
// rename: not the unlinked file the first descriptor is left on.
TEST_F(StripTest, SafeCopyFlushesTheFileTheStripProgramWrote) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace not installed";
  const std::string program =
      script("replacing", "printf stripped > \"$2.new\" && mv \"$2.new\" \"$2\"");
  auto result = install_traced("fsync,fdatasync,rename,renameat,renameat2", {"-S", "-s", "s", "t"},
                               {"STRIPBIN=" + program});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "stripped");
  std::vector<std::string> flushes;
  std::size_t flushed_at = 0, renamed_at = 0;
  const auto lines = split_lines(read_file(at("trace")));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("sync(") != std::string::npos) {
      flushes.push_back(lines[i]);
      flushed_at = i;
    }
    if (lines[i].find("rename") != std::string::npos && lines[i].find("/INS@") != std::string::npos)
      renamed_at = i;
  }
  ASSERT_THAT(flushes, ElementsAre(MatchesRegex(".*sync\\([0-9]+<.*/" +
                                                std::string(WORKSPACE_FILE) + ">\\).*")))
      << read_file(at("trace"));
  EXPECT_LT(flushed_at, renamed_at);
}

TEST_F(StripTest, StripIsFoundOnPathWhenStripbinIsUnset) {
  script("strip", GOOD_STRIP);
  std::string path = "PATH=" + at("bin") + ":/usr/bin:/bin";
  auto result = run_install(dir_.path(), {"-s", "s", "t"}, {path}, {"STRIPBIN", "DONTSTRIP"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
}

// A strip program that fails on the source: the source is copied, then
// stripped in place, without a message.
TEST_F(StripTest, FailureWithASourceFallsBackToACopy) {
  auto program = script("picky", "if [ \"$1\" = -o ]; then exit 1; fi; printf +inplace >> \"$1\"");
  auto result = install({"-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(read_file(at("t")), "unstripped+inplace");
  EXPECT_THAT(calls(), ElementsAre(MatchesRegex(std::string("4:-o ") + PROGRAM_PATH + " -- s"),
                                   MatchesRegex(std::string("1:") + PROGRAM_PATH)));
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Failing in place (exit code or signal) ends with status 70; the temporary
// file is removed and the old target stays.
TEST_F(StripTest, FailureInPlaceEndsWithStatus70AndLeavesNoTemporaryFile) {
  write_file(at("t"), "old");
  for (const char* body : {"exit 3", "kill -KILL $$"}) {
    auto program = script("bad", body);
    auto result = install({"-s", "s", "t"}, program);
    EXPECT_EQ(result.status, 70) << body;
    EXPECT_EQ(result.err, "install: strip command " + program + " failed on t\n") << body;
    EXPECT_EQ(read_file(at("t")), "old");
    EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty()) << body;
  }
}

// A strip program that cannot be started: status 71, nothing left behind.
TEST_F(StripTest, SpawnFailureRemovesTheTemporaryFile) {
  for (const std::string& program : {std::string(""), at("bin/missing")}) {
    auto result = install({"-s", "s", "t"}, program);
    EXPECT_EQ(result.status, 71) << program;
    EXPECT_THAT(result.err, MatchesRegex("install: spawn " + program + ": .+\n")) << program;
    EXPECT_FALSE(path_exists(at("t")));
    EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty()) << program;
  }
}

// -C -s compares the stripped result: a target with one link stays; one
// with two links is replaced by a file with the old times, and the other
// link keeps the old file.
TEST_F(StripTest, CompareAfterStripping) {
  auto program = script("good", GOOD_STRIP);
  write_file(at("t"), "stripped:unstripped");
  timespec old_time[2] = {{1'200'000'000, 5}, {1'200'000'000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("t").c_str(), old_time, 0), 0);
  ino_t inode = stat_of(at("t")).st_ino;
  auto result = install({"-C", "-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(stat_of(at("t")).st_ino, inode);
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());

  ASSERT_EQ(link(at("t").c_str(), at("t2").c_str()), 0);
  result = install({"-C", "-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  auto status = stat_of(at("t"));
  EXPECT_NE(status.st_ino, inode);
  EXPECT_EQ(status.st_mtim.tv_sec, old_time[1].tv_sec);
  EXPECT_EQ(status.st_mtim.tv_nsec, old_time[1].tv_nsec);
  EXPECT_EQ(stat_of(at("t2")).st_ino, inode);
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());

  // A different stripped result replaces the target.
  write_file(at("s"), "changed");
  result = install({"-C", "-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "stripped:changed");
}

// /dev/null is stripped in place only.
TEST_F(StripTest, DevNullIsStrippedInPlace) {
  auto result = install({"-s", "/dev/null", "t"}, script("good", GOOD_STRIP));
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "+inplace");
  EXPECT_THAT(calls(), ElementsAre(MatchesRegex(std::string("1:") + PROGRAM_PATH)));
}

// The program runs in a directory that only this process may enter.
TEST_F(StripTest, TheProgramWorksInAPrivateDirectory) {
  // Fails on the source, so that the file comes as the only argument.
  auto program = script("peek",
                        "if [ \"$1\" = -o ]; then exit 1; fi; stat -L -c '%a %u' "
                        "\"$(dirname \"$1\")\" > '" +
                            at("seen") + "'");
  auto result = install({"-s", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("seen")), "700 " + std::to_string(geteuid()) + "\n");
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// Strip programs that leave at their output something other than a new
// file of this user with no other name: the installer refuses it before any
// owner or mode reaches it, without waiting on a FIFO, and nothing outside
// changes.  @ is the test's directory, where "outside" holds the victim.
struct hostile_strip {
  const char* name;
  const char* body;  // $2 is the output, $4 the source
  const char* message;
  bool needs_root;
};

const hostile_strip HOSTILE_STRIPS[] = {
    {"Fifo", "rm -f \"$2\" && mkfifo \"$2\"",
     "install: stripping t: Inappropriate file type or format\n", false},
    {"LinkToAFileOutside", "rm -f \"$2\" && ln -s @/outside/victim \"$2\"",
     "install: stripping t: Too many levels of symbolic links\n", false},
    {"SecondHardLink", "cat \"$4\" > \"$2\" && ln \"$2\" @/outside/extra",
     "install: stripping t: the stripped file has other links\n", false},
    {"AnotherUsersFile", "cat \"$4\" > \"$2\" && chown 65534 \"$2\"",
     "install: stripping t: the stripped file belongs to another user\n", true},
};

class HostileStripTest : public StripTest, public ::testing::WithParamInterface<hostile_strip> {};

TEST_P(HostileStripTest, IsRefusedAndChangesNothingOutside) {
  const hostile_strip& c = GetParam();
  if (c.needs_root && !test_support::running_as_root()) GTEST_SKIP() << "needs root to chown";
  ASSERT_EQ(mkdir(at("outside").c_str(), 0755), 0);
  write_file(at("outside/victim"), "secret", 0600);
  const auto program = script("hostile", test_support::expand(c.body, dir_.path()));
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-M", "log", "-h", "sha256"}}) {
    std::vector<std::string> args{"-s", "-m", "4755"};
    if (test_support::running_as_root()) args.insert(args.end(), {"-o", "root"});
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"s", "t"});
    auto result = install_briefly(args, program);
    EXPECT_EQ(result.status, 71) << result.err;
    EXPECT_EQ(result.err, c.message);
    EXPECT_FALSE(path_exists(at("t")));
    EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
    EXPECT_EQ(permission_bits(at("outside/victim")), 0600u);
    EXPECT_EQ(read_file(at("outside/victim")), "secret");
    for (const auto& name : list_directory(at("outside")))
      EXPECT_EQ(stat_of(at("outside/" + name)).st_mode & 06000, 0u) << name;
    (void)unlink(at("outside/extra").c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileStripTest, ::testing::ValuesIn(HOSTILE_STRIPS),
                         test_support::case_name());

// Someone who may write the target's directory moves the private directory
// away and puts one of their own under its name, with a link to a file
// outside where the new file would be.  The program still reaches the
// installer's own directory; the link and its file stay untouched.
TEST_F(StripTest, ADirectorySwappedUnderTheWorkspaceNameIsNotUsed) {
  ASSERT_EQ(mkdir(at("outside").c_str(), 0755), 0);
  write_file(at("outside/victim"), "secret", 0600);
  const auto program = script(
      "swapping", test_support::expand("for d in @/INS*; do mv \"$d\" @/moved && mkdir \"$d\" && "
                                       "ln -s @/outside/victim \"$d/t\"; done; " +
                                           std::string(GOOD_STRIP),
                                       dir_.path()));
  auto result = install({"-s", "-m", "4755", "s", "t"}, program);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
  EXPECT_EQ(permission_bits(at("t")), 04755u);
  EXPECT_EQ(permission_bits(at("outside/victim")), 0600u);
  EXPECT_EQ(read_file(at("outside/victim")), "secret");
  EXPECT_THAT(list_directory(at("moved")), IsEmpty());
}

// Strip programs that make more than their output in the private
// directory: subdirectories with files, links to a directory outside.  The
// directory goes whole, whatever the program's end, never through a link:
// nothing of the program's stays beside the target, and outside keeps its
// file.  @ is the test's directory; $d the private directory.
struct busy_strip {
  const char* name;
  const char* body;  // after d=$(dirname "$2") for -o, $(dirname "$1") in place
  int status;
  const char* installed;  // the target's contents, nullptr when none is installed
};

constexpr char MAKES_A_TREE[] =
    "mkdir -p \"$d/sub/deeper/deepest\" && echo x > \"$d/sub/f\" && "
    "echo y > \"$d/sub/deeper/deepest/g\"";

const busy_strip BUSY_STRIPS[] = {
    {"SubdirectoriesBesideTheOutput", "MAKES_A_TREE && STRIP", 0, "stripped:unstripped"},
    {"LinksToADirectoryOutside",
     "ln -s @/outside \"$d/escape\" && mkdir \"$d/sub\" && ln -s @/outside \"$d/sub/escape\" && "
     "STRIP",
     0, "stripped:unstripped"},
    {"FailsOnTheSourceThenStripsInPlace",
     "if [ \"$1\" = -o ]; then MAKES_A_TREE; exit 1; fi; MAKES_A_TREE && STRIP", 0,
     "unstripped+inplace"},
    {"FailsInPlace", "if [ \"$1\" = -o ]; then exit 1; fi; MAKES_A_TREE; exit 3", 70, nullptr},
    {"KilledBySignal", "MAKES_A_TREE && kill -KILL $$", 70, nullptr},
};

std::string replaced(std::string text, const std::string& word, const std::string& by) {
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at))
    text.replace(at, word.size(), by), at += by.size();
  return text;
}

class BusyStripTest : public StripTest, public ::testing::WithParamInterface<busy_strip> {};

TEST_P(BusyStripTest, LeavesNothingOfTheProgramBehind) {
  const busy_strip& c = GetParam();
  ASSERT_EQ(mkdir(at("outside").c_str(), 0755), 0);
  write_file(at("outside/victim"), "secret", 0600);
  std::string body = replaced(c.body, "MAKES_A_TREE", MAKES_A_TREE);
  body = replaced(body, "STRIP", GOOD_STRIP);
  const auto program =
      script("busy", "if [ \"$1\" = -o ]; then d=$(dirname \"$2\"); else d=$(dirname \"$1\"); fi\n" +
                         test_support::expand(body, dir_.path()));
  auto result = install_briefly({"-s", "s", "t"}, program);
  EXPECT_EQ(result.status, c.status) << result.err;
  if (c.installed != nullptr) {
    EXPECT_EQ(read_if_exists(at("t")), c.installed);
  } else {
    EXPECT_FALSE(path_exists(at("t")));
  }
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
  EXPECT_THAT(list_directory(at("outside")), ElementsAre("victim"));
  EXPECT_EQ(read_file(at("outside/victim")), "secret");
}

INSTANTIATE_TEST_SUITE_P(Table, BusyStripTest, ::testing::ValuesIn(BUSY_STRIPS),
                         test_support::case_name());

// A strip program that succeeds and writes nothing had nothing to strip:
// the copy of the source is installed, as GNU install does for
// `--strip-program=true`, and logged with its digest.
TEST_F(StripTest, ProgramThatWritesNothingInstallsTheCopy) {
  write_file(at("s"), "unstripped\n");
  const auto sum = test_support::run_program({"/usr/bin/sha256sum", at("s")});
  ASSERT_EQ(sum.status, 0);
  struct quiet_program {
    std::vector<std::string> args;
    std::string stripbin;
  };
  const std::vector<quiet_program> programs = {
      {{"--strip-program=true"}, at("bin/missing")},
      {{}, "true"},
      {{}, script("quiet", "exit 0")},
  };
  for (const auto& program : programs) {
    (void)unlink(at("t").c_str());
    (void)unlink(at("log").c_str());
    std::vector<std::string> args = program.args;
    args.insert(args.end(), {"-s", "-M", "log", "-h", "sha256", "s", "t"});
    auto result = install(args, program.stripbin);
    ASSERT_EQ(result.status, 0) << program.stripbin << ": " << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(read_file(at("t")), "unstripped\n") << program.stripbin;
    EXPECT_EQ(permission_bits(at("t")), 0755u);
    EXPECT_EQ(read_file(at("log")),
              "./t type=file mode=0755 size=11 sha256=" + sum.out.substr(0, 64) + "\n");
    EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
  }
  // GNU install, where it is there, does the same.
  if (access("/usr/bin/install", X_OK) == 0) {
    const auto gnu = test_support::run_program(
        {"/usr/bin/install", "-s", "--strip-program=true", at("s"), at("gnu")});
    EXPECT_EQ(gnu.status, 0) << gnu.err;
    EXPECT_EQ(read_if_exists(at("gnu")), "unstripped\n");
  }
}

// Whether a process with argument mark still runs (a zombie has no
// arguments left to read).
bool process_running(const std::string& pid, const std::string& mark) {
  const std::string arguments = read_if_exists("/proc/" + pid + "/cmdline");
  return arguments.find(mark) != std::string::npos;
}

// SIGTERM while the strip program waits for a job of its own: the clean-up
// ends the program's whole process group, so the job (a sleep, told apart
// by its argument) does not outlive the run, and nothing stays behind.
TEST_F(StripTest, TerminationEndsTheJobsTheStripProgramStarted) {
  static int round = 0;
  const std::string mark = "30." + std::to_string(getpid()) + std::to_string(++round);
  const auto program =
      script("waiting", "sleep " + mark + " & echo $! > '" + at("sleeper") + "'; : > '" +
                            at("started") + "'; wait; " + GOOD_STRIP);
  const std::string stripbin = "STRIPBIN=" + program;
  const std::string binary = INSTALL_BINARY;
  const pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    putenv(const_cast<char*>(stripbin.c_str()));
    unsetenv("DONTSTRIP");
    execl(binary.c_str(), binary.c_str(), "-s", "s", "t", static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool started =
      test_support::wait_until([&] { return path_exists(at("started")); }, 30000);
  const int sent = kill(installer, started ? SIGTERM : SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(installer, &status, 0), installer);
  ASSERT_TRUE(started) << "the strip program never started";
  EXPECT_EQ(sent, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  std::string sleeper = read_file(at("sleeper"));
  while (!sleeper.empty() && sleeper.back() == '\n') sleeper.pop_back();
  ASSERT_FALSE(sleeper.empty());
  EXPECT_TRUE(test_support::wait_until([&] { return !process_running(sleeper, mark); }, 10000))
      << "sleep " << mark << " outlived the run";
  if (process_running(sleeper, mark)) (void)kill(std::stoi(sleeper), SIGKILL);
  EXPECT_FALSE(path_exists(at("t")));
  EXPECT_THAT(leftover_temporaries(dir_.path()), IsEmpty());
}

// On a terminal set to stop background writers (stty tostop), a strip
// program that reports to it is not stopped for writing from its own
// process group: the run ends as it would elsewhere.
TEST_F(StripTest, AStripProgramThatWritesToATostopTerminalIsNotStopped) {
  const auto program = script("chatty", std::string("echo stripping >&2; ") + GOOD_STRIP);
  const std::string stripbin = "STRIPBIN=" + program;
  const std::string binary = INSTALL_BINARY;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios settings{};
  ASSERT_EQ(tcgetattr(slave, &settings), 0);
  settings.c_lflag |= TOSTOP;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &settings), 0);
  const pid_t installer = fork();
  ASSERT_GE(installer, 0);
  if (installer == 0) {
    if (setsid() == -1 || ioctl(slave, TIOCSCTTY, 0) == -1) _exit(126);
    for (int fd = 0; fd <= 2; ++fd) dup2(slave, fd);
    closefrom(3);
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    putenv(const_cast<char*>(stripbin.c_str()));
    unsetenv("DONTSTRIP");
    execl(binary.c_str(), binary.c_str(), "-s", "s", "t", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  int status = 0;
  const bool ended = test_support::wait_until(
      [&] { return waitpid(installer, &status, WNOHANG) == installer; }, 10000);
  if (!ended) {
    (void)kill(-installer, SIGKILL);
    (void)waitpid(installer, &status, 0);
  }
  char said[256] = {};
  const ssize_t length = read(master, said, sizeof said - 1);
  close(master);
  ASSERT_TRUE(ended) << "the run hung on the terminal";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(read_file(at("t")), "stripped:unstripped");
  EXPECT_NE(std::string(said, length > 0 ? static_cast<std::size_t>(length) : 0).find("stripping"),
            std::string::npos);
}

}  // namespace
