// The installer killed at random moments, and read by another user while it
// replaces a file: a target is only ever the whole old file or the whole new
// one, with its final owner and mode, and a kill leaves no temporary file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "support/install_run.h"
#include "support/test_support.h"

extern char** environ;

namespace {

using test_support::leftover_temporaries;
using test_support::list_directory;
using test_support::read_if_exists;
using test_support::write_file;

constexpr int KILLS = 100;

// Bytes that differ between seeds and cost little to make.
std::string pattern(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

// Which of the two versions the file at path holds whole: 0 or 1, or -1
// for neither.  Read in pieces: the versions are large.
int version_held(const std::string& path, const std::string (&versions)[2]) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  bool same[2] = {true, true};
  std::size_t at = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t count = read(fd, buffer.data(), buffer.size());
    if (count <= 0) break;
    for (int v = 0; v < 2; ++v) {
      same[v] = same[v] && at + static_cast<std::size_t>(count) <= versions[v].size() &&
                std::equal(buffer.data(), buffer.data() + count, versions[v].data() + at);
    }
    at += static_cast<std::size_t>(count);
  }
  close(fd);
  for (int v = 0; v < 2; ++v)
    if (same[v] && at == versions[v].size()) return v;
  return -1;
}

// Starts the installer with the words, its output on the null device.
pid_t start_install(const std::vector<std::string>& words, const std::string& cwd) {
  std::vector<std::string> argv{INSTALL_BINARY};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> pointers;
  for (auto& word : argv) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int error = posix_spawn(&pid, INSTALL_BINARY, &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// How long one uninterrupted run takes here, to spread the kills over it.
std::chrono::microseconds time_one_run(const std::vector<std::string>& words,
                                       const std::string& cwd) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = start_install(words, cwd);
  EXPECT_GT(pid, 0);
  const int status = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// Runs the installer and kills it at a random moment of a run's length (a
// little more, so that some runs finish).
class KilledInstall : public test_support::InstallProgramTest {
 protected:
  void kill_at_random(const std::vector<std::string>& words, std::chrono::microseconds run) {
    std::uniform_int_distribution<long> moment(0, run.count() * 6 / 5);
    const pid_t pid = start_install(words, dir_.path());
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random_)));
    kill(pid, SIGKILL);
    wait_for(pid);
  }
  // Temporary names left: each must hold a whole new file (the one-call
  // window between linking it and renaming it), and is counted and removed.
  int count_window_leftovers(const std::string& directory, const std::string (&versions)[2],
                             int whole) {
    int count = 0;
    for (const auto& name : leftover_temporaries(directory)) {
      EXPECT_EQ(version_held(directory + "/" + name, versions), whole)
          << name << " is a partial copy";
      unlink((directory + "/" + name).c_str());
      ++count;
    }
    return count;
  }
  std::mt19937 random_{20261224};
};

TEST_F(KilledInstall, ReplacingALargeFileLeavesTheWholeOldOrTheWholeNew) {
  const std::size_t size = 64 * 1024 * 1024;
  const std::string versions[2] = {pattern(size, 1), pattern(size, 2)};
  write_file(at("v0"), versions[0]);
  write_file(at("v1"), versions[1]);
  write_file(at("t"), versions[0]);
  const auto run = time_one_run({"v1", "t"}, dir_.path());
  int current = 1;
  int old_seen = 0, new_seen = 0, window = 0;
  for (int kill = 0; kill < KILLS; ++kill) {
    const int next = 1 - current;
    kill_at_random({"v" + std::to_string(next), "t"}, run);
    const int now = version_held(at("t"), versions);
    window += count_window_leftovers(dir_.path(), versions, next);
    if (now == current) {
      ++old_seen;
    } else if (now == next) {
      ++new_seen;
      current = next;
    } else {
      ADD_FAILURE() << "kill " << kill << ": the target is neither version";
      return;
    }
  }
  std::printf("64 MiB replacement, %d kills: %d old, %d new, %d left under a temporary name\n",
              KILLS, old_seen, new_seen, window);
}

TEST_F(KilledInstall, ManySmallFilesAreEachWholeOrAbsent) {
  const int files = 1000;
  ASSERT_EQ(mkdir(at("src").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("dst").c_str(), 0755), 0);
  std::vector<std::string> words, contents;
  for (int i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(i);
    contents.push_back(pattern(2048, static_cast<unsigned>(i)));
    write_file(at("src/" + name), contents.back());
    words.push_back("src/" + name);
  }
  words.push_back("dst");
  const auto run = time_one_run(words, dir_.path());
  int installed = 0, window = 0;
  for (int kill = 0; kill < KILLS; ++kill) {
    for (const auto& name : list_directory(at("dst"))) unlink(at("dst/" + name).c_str());
    kill_at_random(words, run);
    for (const auto& name : list_directory(at("dst"))) {
      if (name.rfind("INS@", 0) == 0) {
        ++window;
        continue;
      }
      const int index = std::stoi(name.substr(1));
      ASSERT_EQ(read_if_exists(at("dst/" + name)), contents[index])
          << "kill " << kill << ": " << name << " is not whole";
      ++installed;
    }
  }
  EXPECT_EQ(window, 0) << "new files are unnamed until they are whole";
  std::printf("1,000 small files, %d kills: %d files found whole, %d temporary names\n", KILLS,
              installed, window);
}

// Another user reads the target again and again while root replaces it
// with -o, -g and -m 0644: every open succeeds and reads one whole version.
TEST_F(KilledInstall, AReaderNeverSeesTheWrongOwnerModeOrAPartialFile) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root to give files away";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string versions[2] = {pattern(3000, 3), pattern(70000, 4)};
  write_file(at("v0"), versions[0]);
  write_file(at("v1"), versions[1]);
  const std::vector<std::string> attributes{"-o", "65534", "-g", "65534", "-m", "0644"};
  auto with_source = [&](int version) {
    std::vector<std::string> words = attributes;
    words.insert(words.end(), {"v" + std::to_string(version), "t"});
    return words;
  };
  ASSERT_EQ(test_support::run_install(dir_.path(), with_source(0)).status, 0);

  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  const std::string target = at("t"), stop = at("stop");
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    close(counts[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int tally[4] = {};  // reads, refused, missing, partial
    while (access(stop.c_str(), F_OK) != 0) {
      const int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        ++tally[errno == ENOENT ? 2 : 1];
        continue;
      }
      std::string got;
      char buffer[8192];
      ssize_t count;
      while ((count = read(fd, buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<std::size_t>(count));
      close(fd);
      ++tally[got == versions[0] || got == versions[1] ? 0 : 3];
    }
    _exit(write(counts[1], tally, sizeof tally) == sizeof tally ? 0 : 3);
  }
  close(counts[1]);
  for (int round = 0; round < 300; ++round) {
    const auto result = test_support::run_install(dir_.path(), with_source((round + 1) % 2));
    ASSERT_EQ(result.status, 0) << result.err;
  }
  write_file(stop, "");
  int tally[4] = {};
  const ssize_t got = read(counts[0], tally, sizeof tally);
  close(counts[0]);
  EXPECT_EQ(wait_for(reader), 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof tally));
  EXPECT_GT(tally[0], 0) << "the reader read nothing";
  EXPECT_EQ(tally[1], 0) << "opens refused";
  EXPECT_EQ(tally[2], 0) << "target missing";
  EXPECT_EQ(tally[3], 0) << "partial or foreign contents";
}

}  // namespace
