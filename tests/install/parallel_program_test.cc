// Many sources in one call, filled ahead by worker threads: every run must
// leave what one file at a time (--workers=1) leaves, the same tree, log,
// output and status, also when a file in the middle fails, and nothing
// behind when the run is ended by a signal.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/install_run.h"
#include "support/tree_snapshot.h"

namespace {

using test_support::leftover_temporaries;
using test_support::list_directory;
using test_support::PrintTo;
using test_support::read_file;
using test_support::read_if_exists;
using test_support::run_result;
using test_support::temp_dir;
using test_support::write_file;
using ::testing::IsEmpty;

constexpr int FILES = 40;
constexpr long long OLD_TIME = 1500000000LL * 1000000000LL;

std::string name_of(int i) {
  return "f" + std::to_string(100 + i);
}

std::string contents_of(int i) {
  return "contents of file " + std::to_string(i) + "\n";
}

// What a case starts from and runs, in its own directory (the "@" in texts
// is that directory).
struct parallel_case {
  const char* name;
  std::vector<std::string> options;  // before the sources
  std::function<void(const std::string& root)> prepare;
  std::vector<std::string> env;
  std::vector<std::string> more_sources = {};  // after the FILES ones
};

// src/ with FILES sources of an old time, dst/ empty.
void make_sources(const std::string& root) {
  ASSERT_EQ(mkdir((root + "/src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/dst").c_str(), 0755), 0);
  for (int i = 0; i < FILES; ++i) {
    const std::string path = root + "/src/" + name_of(i);
    write_file(path, contents_of(i));
    const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
}

void make_existing_targets(const std::string& root, int every) {
  for (int i = 0; i < FILES; i += every)
    write_file(root + "/dst/" + name_of(i), "old " + std::to_string(i) + "\n", 0600);
}

// A tiny strip program: the result is the source with a mark, so that the
// tree shows it ran on every file.
void make_strip_program(const std::string& root) {
  write_file(root + "/strip.sh",
             "#!/bin/sh\n"
             "if [ \"$1\" = -o ]; then { cat \"$4\"; echo stripped; } > \"$2\"; exit 0; fi\n"
             "echo stripped >> \"$1\"\n",
             0755);
}

const parallel_case CASES[] = {
    {"ManyNewFiles", {"-m", "0644"}, make_sources, {}},
    {"OverExistingTargets",
     {"-m", "0640"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 1);
     },
     {}},
    {"CompareWithSomeEqual",
     {"-C", "-m", "0644", "-v"},
     [](const std::string& root) {
       make_sources(root);
       for (int i = 0; i < FILES; i += 3)
         write_file(root + "/dst/" + name_of(i), contents_of(i), 0644);
       make_existing_targets(root, 7);
     },
     {}},
    {"Backups",
     {"-b", "-v"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 2);
     },
     {}},
    {"BackupNamedAsALaterSource",
     {"-b", "-v"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 2);
       write_file(root + "/src/" + name_of(0) + ".old", "a source named as a backup\n");
     },
     {},
     {"src/" + name_of(0) + ".old"}},
    {"NumberedBackupNamedAsALaterSource",
     {"--backup=numbered", "-v"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 2);
       write_file(root + "/src/" + name_of(0) + ".~1~", "a source named as a backup\n");
     },
     {},
     {"src/" + name_of(0) + ".~1~"}},
    {"PreservedTimes",
     {"-p", "-m", "0600"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 5);
     },
     {}},
    {"Strip",
     {"-s", "-v"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 4);
       make_strip_program(root);
     },
     {"STRIPBIN=@/strip.sh"}},
    {"TargetMadeAfterTheLookups",  // just before the last file is named
     {"-v", "-m", "0644"},
     make_sources,
     {"LD_PRELOAD=" NAME_TAKEN_SHIM, "NAME_TAKEN=" + name_of(FILES - 1), "NAME_TAKEN_MARK=@/taken",
      "ASAN_OPTIONS=verify_asan_link_order=0"}},
    {"LogWithDigests",
     {"-M", "@/log", "-h", "sha256", "-T", "t1", "-m", "0644"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 3);
     },
     {}},
    {"UnprivilegedLogUnderDestdir",
     {"-U", "-M", "@/log", "-D", "@", "-o", "root", "-g", "root", "-m", "4755", "-h", "md5"},
     make_sources,
     {}},
    {"MissingSourceInTheMiddle",
     {"-v", "-m", "0644"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 2);
       ASSERT_EQ(unlink((root + "/src/" + name_of(FILES / 2)).c_str()), 0);
     },
     {}},
    {"DirectoryInTheTargetsPlace",
     {"-v", "-M", "@/log"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 3);
       ASSERT_EQ(mkdir((root + "/dst/" + name_of(FILES / 2 + 2)).c_str(), 0755), 0);
     },
     {}},
    {"NamedTemporariesAndAFailure",
     {"-v"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 2);
       ASSERT_EQ(unlink((root + "/src/" + name_of(8)).c_str()), 0);
     },
     {"LD_PRELOAD=" REFUSE_TMPFILE_SHIM, "ASAN_OPTIONS=verify_asan_link_order=0"}},
    {"WorkersShortOfDescriptors",  // the workers' first new files: EMFILE
     {"-v", "-M", "@/log", "-m", "0644"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 3);
     },
     {"LD_PRELOAD=" WORKER_OUT_OF_DESCRIPTORS_SHIM, "WORKER_EMFILE=4",
      "ASAN_OPTIONS=verify_asan_link_order=0"}},
    {"StripFailsInTheMiddle",
     {"-s"},
     [](const std::string& root) {
       make_sources(root);
       make_existing_targets(root, 3);
       write_file(root + "/strip.sh",
                  "#!/bin/sh\n"
                  "case \"$*\" in *f1[2]*) exit 3;; esac\n"
                  "if [ \"$1\" = -o ]; then cat \"$4\" > \"$2\"; exit 0; fi\n"
                  "exit 0\n",
                  0755);
     },
     {"STRIPBIN=@/strip.sh"}},
};

const parallel_case& case_named(std::string_view name) {
  for (const parallel_case& c : CASES)
    if (name == c.name) return c;
  throw std::invalid_argument(std::string(name));
}

// One run of a case in a fresh directory: what it printed and left.
struct outcome {
  run_result result;
  std::string tree;
  std::string log;
  std::vector<std::string> leftovers;
  bool name_taken = false;  // the shim that takes a name did
};

outcome run_case(const parallel_case& c, const std::string& workers) {
  temp_dir dir;
  c.prepare(dir.path());
  std::vector<std::string> args{"--workers=" + workers};
  for (const auto& option : c.options) args.push_back(test_support::expand(option, dir.path()));
  for (int i = 0; i < FILES; ++i) args.push_back("src/" + name_of(i));
  args.insert(args.end(), c.more_sources.begin(), c.more_sources.end());
  args.push_back("dst");
  std::vector<std::string> env;
  for (const auto& entry : c.env) env.push_back(test_support::expand(entry, dir.path()));
  outcome seen;
  seen.result = test_support::run_install(dir.path(), args, env, {"DONTSTRIP"});
  seen.tree = test_support::tree_snapshot(dir.path() + "/dst", {{OLD_TIME, "old"}});
  seen.log = read_if_exists(dir.path() + "/log");
  // The log and messages name the case's directory: the same text for both.
  for (std::string* text : {&seen.log, &seen.result.out, &seen.result.err}) {
    for (std::size_t at = text->find(dir.path()); at != std::string::npos;
         at = text->find(dir.path()))
      text->replace(at, dir.path().size(), "@");
  }
  // Temporary names are random.
  for (std::string* text : {&seen.result.out, &seen.result.err}) {
    for (std::size_t at = text->find("INS@"); at != std::string::npos && at + 10 <= text->size();
         at = text->find("INS@", at + 4))
      text->replace(at + 4, 6, "XXXXXX");
  }
  seen.leftovers = leftover_temporaries(dir.path() + "/dst");
  seen.name_taken = access((dir.path() + "/taken").c_str(), F_OK) == 0;
  return seen;
}

class ParallelSameAsOne : public ::testing::TestWithParam<parallel_case> {};

TEST_P(ParallelSameAsOne, TreeLogOutputAndStatus) {
  const outcome one = run_case(GetParam(), "1");
  for (const char* workers : {"3", "8"}) {
    const outcome many = run_case(GetParam(), workers);
    EXPECT_EQ(many.result.status, one.result.status) << workers << " workers: " << many.result.err;
    EXPECT_EQ(many.result.out, one.result.out) << workers << " workers";
    EXPECT_EQ(many.result.err, one.result.err) << workers << " workers";
    EXPECT_EQ(many.tree, one.tree) << workers << " workers";
    EXPECT_EQ(many.log, one.log) << workers << " workers";
    EXPECT_THAT(many.leftovers, IsEmpty()) << workers << " workers";
  }
  EXPECT_THAT(one.leftovers, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, ParallelSameAsOne, ::testing::ValuesIn(CASES),
                         test_support::case_name());

// The failing cases really fail where they should: files before the failed
// one installed, none after it.
TEST(ParallelFailure, EndsTheRunAtTheFailedFile) {
  const outcome seen = run_case(case_named("MissingSourceInTheMiddle"), "8");
  EXPECT_NE(seen.result.status, 0);
  EXPECT_THAT(seen.result.err, ::testing::HasSubstr(name_of(FILES / 2)));
  for (int i = 0; i < FILES; ++i) {
    const std::string line = name_of(i) + " file 0644";
    const bool installed = seen.tree.find(line) != std::string::npos;
    EXPECT_EQ(installed, i < FILES / 2) << name_of(i);
  }
}

// A name that appears after the workers' lookups, just before the naming:
// the new file replaces what appeared there.
TEST(ParallelNameTaken, TheNewFileReplacesWhatAppeared) {
  const outcome seen = run_case(case_named("TargetMadeAfterTheLookups"), "8");
  EXPECT_TRUE(seen.name_taken);
  EXPECT_EQ(seen.result.status, 0) << seen.result.err;
  EXPECT_THAT(seen.tree, ::testing::HasSubstr("[" + contents_of(FILES - 1) + "]"));
  EXPECT_THAT(seen.tree, ::testing::Not(::testing::HasSubstr("made meanwhile")));
  EXPECT_THAT(seen.leftovers, IsEmpty());
}

// A run of many files over existing targets, with strip programs running,
// ended by SIGTERM or SIGINT at a random moment: every target is the old
// file or the new one, whole, and nothing else is left in the directory.
TEST(ParallelKilled, EveryNameIsAWholeFileAndNothingIsLeftBehind) {
  constexpr int files = 200;
  constexpr int kills = 30;
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
  make_strip_program(dir.path());
  // Two versions of every file, the runs alternating between them.
  auto version = [](int i, int v) {
    return std::string(3000 + i, static_cast<char>((v == 0 ? 'a' : 'A') + i % 26));
  };
  std::vector<std::string> argv{INSTALL_BINARY, "-s", "--workers=8"};
  for (int i = 0; i < files; ++i) argv.push_back(dir / ("src/" + name_of(i)));
  argv.push_back(dir / "dst");
  const std::string stripbin = "STRIPBIN=" + (dir / "strip.sh");
  std::mt19937 random(19);
  std::uniform_int_distribution<int> moment(0, 400000);
  for (int kill_number = 0; kill_number < kills; ++kill_number) {
    for (int i = 0; i < files; ++i)
      write_file(dir / ("src/" + name_of(i)), version(i, kill_number % 2));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      putenv(const_cast<char*>(stripbin.c_str()));
      unsetenv("DONTSTRIP");
      std::vector<char*> words;
      for (auto& word : argv) words.push_back(word.data());
      words.push_back(nullptr);
      execv(words[0], words.data());
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, kill_number % 2 == 0 ? SIGTERM : SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    for (const auto& name : list_directory(dir / "dst")) {
      ASSERT_EQ(name.rfind("INS@", 0), std::string::npos) << "left behind: " << name;
      const int i = std::stoi(name.substr(1)) - 100;
      const std::string found = read_file(dir / ("dst/" + name));
      EXPECT_TRUE(found == version(i, 0) + "stripped\n" || found == version(i, 1) + "stripped\n")
          << "kill " << kill_number << ": " << name << " is not whole";
    }
  }
}

// Runs with a log, one file after another and filled ahead, ended by each
// termination signal at random moments: a signal ends the run between two
// files, so every file under its name has its log entry.
TEST(ParallelKilled, EveryNamedFileHasItsLogEntry) {
  constexpr int files = 300;
  constexpr int kills = 200;
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  for (int i = 0; i < files; ++i) write_file(dir / ("src/" + name_of(i)), contents_of(i));
  const std::string target = dir / "dst";
  const std::string log = dir / "log";
  constexpr int SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
  std::mt19937 random(26);
  std::uniform_int_distribution<int> moment(0, 12000);
  int ended_early = 0;
  for (int kill_number = 0; kill_number < kills; ++kill_number) {
    (void)std::system(("rm -rf '" + target + "' '" + log + "'").c_str());
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    std::vector<std::string> argv{INSTALL_BINARY,
                                  kill_number % 2 == 0 ? "--workers=1" : "--workers=4", "-M", log};
    for (int i = 0; i < files; ++i) argv.push_back(dir / ("src/" + name_of(i)));
    argv.push_back(target);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::vector<char*> words;
      for (auto& word : argv) words.push_back(word.data());
      words.push_back(nullptr);
      execv(words[0], words.data());
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGNALS[kill_number % 3]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "status " << status;
    if (WIFSIGNALED(status)) ++ended_early;
    const std::string entries = read_if_exists(log);
    for (const auto& name : list_directory(target)) {
      ASSERT_EQ(name.rfind("INS@", 0), std::string::npos) << "left behind: " << name;
      EXPECT_NE(entries.find("/dst/" + name + " type=file"), std::string::npos)
          << "kill " << kill_number << ": " << name << " has no log entry";
    }
    ASSERT_TRUE(entries.empty() || entries.back() == '\n') << "kill " << kill_number;
  }
  EXPECT_GT(ended_early, 0);  // the signals did land inside runs
}

// SIGTERM sent by the first worker as it starts, over and over: the
// clean-up runs once, on the thread that names the files (the workers
// never take the signal), the run ends by the signal, and it leaves no
// temporary file and no target that is not whole.
TEST(ParallelSignalled, AtTheWorkersStartTheCleanUpRunsOnceOnTheNamingThread) {
  constexpr int files = 40;
  constexpr int runs = 200;
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
  std::vector<std::string> args{"--workers=4", "-M", dir / "log"};
  for (int i = 0; i < files; ++i) {
    write_file(dir / ("src/" + name_of(i)), contents_of(i));
    args.push_back("src/" + name_of(i));
  }
  args.push_back("dst");
  const std::string mark = dir / "mark";
  const std::vector<std::string> env{"LD_PRELOAD=" SIGNAL_AT_THREAD_START_SHIM,
                                     "SIGNAL_MARK=" + mark,
                                     "ASAN_OPTIONS=verify_asan_link_order=0"};
  for (int run = 0; run < runs; ++run) {
    (void)unlink(mark.c_str());
    const run_result result = test_support::run_install(dir.path(), args, env);
    ASSERT_EQ(result.status, 128 + SIGTERM) << "run " << run << ": " << result.err;
    ASSERT_EQ(read_if_exists(mark), "main\n") << "run " << run;
    for (const auto& name : list_directory(dir / "dst")) {
      ASSERT_EQ(name.rfind("INS@", 0), std::string::npos) << "run " << run << " left " << name;
      const int i = std::stoi(name.substr(1)) - 100;
      ASSERT_EQ(read_file(dir / ("dst/" + name)), contents_of(i)) << "run " << run << ": " << name;
    }
  }
}

}  // namespace

namespace {

// Under a low descriptor limit the pool shrinks to what the limit holds,
// or is not used: every source is installed, as one file after another
// installs them.
TEST(ParallelLimits, ALowDescriptorLimitInstallsEverySource) {
  constexpr int files = 199;
  temp_dir dir;
  ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
  std::string sources;
  for (int i = 0; i < files; ++i) {
    write_file(dir / ("src/" + name_of(i)), contents_of(i));
    sources += " src/" + name_of(i);
  }
  for (const char* limit : {"32", "16", "12"}) {
    for (const char* workers : {"", "--workers=8"}) {
      (void)std::system(("rm -rf '" + (dir / "dst") + "'").c_str());
      ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
      test_support::run_options options;
      options.cwd = dir.path();
      const run_result result = test_support::run_program(
          {"/bin/sh", "-c",
           "ulimit -n " + std::string(limit) + " && exec \"$0\" " + workers + sources + " dst",
           INSTALL_BINARY},
          options);
      EXPECT_EQ(result.status, 0) << "ulimit -n " << limit << " " << workers << ": " << result.err;
      EXPECT_EQ(list_directory(dir / "dst").size(), static_cast<std::size_t>(files))
          << "ulimit -n " << limit << " " << workers;
    }
  }
}

// --workers takes a count from 1; more than the bound is the bound.
TEST(ParallelOption, TakesACountFromOne) {
  temp_dir dir;
  make_sources(dir.path());
  for (const char* value : {"0", "x", "", "-1", "2k"}) {
    const run_result refused = test_support::run_install(
        dir.path(), {std::string("--workers=") + value, "src/f100", "src/f101", "dst"});
    EXPECT_EQ(refused.status, 64) << value;
    EXPECT_THAT(refused.err, ::testing::HasSubstr("--workers=")) << value;
    EXPECT_THAT(list_directory(dir / "dst"), IsEmpty()) << value;
  }
  const run_result taken =
      test_support::run_install(dir.path(), {"--workers=99", "src/f100", "src/f101", "dst"});
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(read_file(dir / "dst/f101"), contents_of(1));
}

}  // namespace
