// Helpers for the supervisor's whole-program tests.  The programs under test
// detach (fork, setsid, parent exits), so the test process makes itself the
// reaper of orphaned descendants: every detached process becomes its child,
// its exit status can be collected, and a guard can kill each of them by the
// pid it holds when a test ends, pass or fail.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/case_names.h"
#include "support/test_support.h"

extern char** environ;

namespace test_support {

[[noreturn]] inline void fail_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

inline void become_subreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0) fail_errno("prctl");
}

// Process ids of the direct children of this process (all threads).
inline std::vector<pid_t> child_pids() {
  std::vector<pid_t> pids;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) fail_errno("opendir /proc/self/task");
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    long pid;
    while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(tasks);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

// SIGKILLs and reaps every child, again and again, until none is left: the
// children of a killed supervisor come to this process next.
inline void kill_all_children() {
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> pids = child_pids();
    if (pids.empty()) return;
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) {
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

// Ends every process a test left, also when an assertion stopped it early.
class process_guard {
 public:
  process_guard() { become_subreaper(); }
  ~process_guard() { kill_all_children(); }
  process_guard(const process_guard&) = delete;
  process_guard& operator=(const process_guard&) = delete;
};

struct spawn_options {
  std::string cwd;                   // empty: the test's own
  std::string stdout_path;           // empty: the null device
  std::string stderr_path;           // empty: the null device
  std::vector<int> blocked_signals;  // the program starts with these blocked
  std::vector<int> extra_fds;        // open (on the null device) in the program
  std::vector<std::string> env;      // NAME=VALUE added or replaced
  int stdout_fd = -1;                // when set, standard output instead of stdout_path
  int fd3 = -1;                      // when set, descriptor 3 in the program
};

// Starts argv[0] with its standard streams on files and returns its pid.
inline pid_t spawn_program(const std::vector<std::string>& argv, const spawn_options& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& added) {
      return added.compare(0, name.size(), name) == 0;
    });
    if (!replaced) environment.push_back(text);
  }
  environment.insert(environment.end(), options.env.begin(), options.env.end());
  std::vector<char*> args, envs;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const auto& entry : environment) envs.push_back(const_cast<char*>(entry.c_str()));
  envs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Nothing of the test runner's reaches the program: what it holds is
  // exactly what these actions open.
  // Descriptors of the test's own are put in place before the rest closes.
  if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
  if (options.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd3, 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, options.fd3 >= 0 ? 4 : 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  auto add_output = [&](int fd, const std::string& path) {
    posix_spawn_file_actions_addopen(&actions, fd, path.empty() ? "/dev/null" : path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  };
  if (options.stdout_fd < 0) add_output(1, options.stdout_path);
  add_output(2, options.stderr_path);
  for (int fd : options.extra_fds)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t mask, all;
  sigemptyset(&mask);
  for (int sig : options.blocked_signals) sigaddset(&mask, sig);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &mask);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    errno = error;
    fail_errno("posix_spawn " + argv[0]);
  }
  return pid;
}

// Exit status of the child `pid` (128 + signal number for a death by signal),
// or -1 when it has not ended within timeout_ms.
inline int wait_exit(pid_t pid, int timeout_ms = 10000) {
  int result = -1;
  wait_until(
      [&] {
        int status;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done < 0 && errno != EINTR) fail_errno("waitpid");
        if (done != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout_ms);
  return result;
}

// The state letter of /proc/PID/stat, or 0 when the process is gone
// (reaped).
inline char process_state(pid_t pid) {
  std::string text = read_if_exists("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Reaped, or a zombie: it runs no more.
inline bool process_ended(pid_t pid) {
  char state = process_state(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// It runs (or is stopped): not a zombie, which kill(pid, 0) would still
// find, as it would the test's own unreaped children.
inline bool process_alive(pid_t pid) {
  return pid > 0 && !process_ended(pid);
}

inline std::string comm_of(pid_t pid) {
  return read_if_exists("/proc/" + std::to_string(pid) + "/comm");
}

// The id a pidfile (or a job's own id file) holds, once written whole; 0
// before.
inline pid_t pid_in(const std::string& path) {
  std::string text = read_if_exists(path);
  if (text.empty() || text.back() != '\n') return 0;
  return static_cast<pid_t>(std::atol(text.c_str()));
}

inline bool file_contains(const std::string& path, const std::string& text) {
  return read_if_exists(path).find(text) != std::string::npos;
}

inline std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

// Waits until `path` holds a process id and a newline; 0 on time-out.
inline pid_t wait_for_pid(const std::string& path, int timeout_ms = 10000) {
  pid_t pid = 0;
  wait_until(
      [&] {
        std::string text = read_if_exists(path);
        if (text.empty() || text.back() != '\n') return false;
        pid = static_cast<pid_t>(std::atol(text.c_str()));
        return pid > 0;
      },
      timeout_ms);
  return pid;
}

// One "Name:\tvalue" line of /proc/PID/status, the value without the name.
inline std::string proc_status_field(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  return "";
}

// The NUL-separated words of /proc/PID/cmdline or /proc/PID/environ.
inline std::vector<std::string> proc_words(pid_t pid, const std::string& file) {
  return split(read_if_exists("/proc/" + std::to_string(pid) + "/" + file), '\0');
}

// Descriptor numbers open in `pid`, sorted.
inline std::vector<int> open_fds(pid_t pid) {
  std::vector<int> fds;
  for (const auto& name : list_directory("/proc/" + std::to_string(pid) + "/fd"))
    fds.push_back(std::atoi(name.c_str()));
  std::sort(fds.begin(), fds.end());
  return fds;
}

inline std::string link_target(const std::string& link) {
  char buffer[4096];
  ssize_t length = readlink(link.c_str(), buffer, sizeof buffer);
  return length < 0 ? "" : std::string(buffer, static_cast<std::size_t>(length));
}

inline std::string fd_target(pid_t pid, int fd) {
  return link_target("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd));
}

// Field `index` (1-based, as in proc(5)) of /proc/PID/stat.
inline long proc_stat_field(pid_t pid, int index) {
  std::string text = read_if_exists("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string word;
  for (int field = 3; rest >> word; ++field)
    if (field == index) return std::atol(word.c_str());
  return -1;
}

// True while a descriptor of `pid` names a path that starts with `prefix`.
inline bool holds_path(pid_t pid, const std::string& prefix) {
  for (int fd : open_fds(pid))
    if (fd_target(pid, fd).rfind(prefix, 0) == 0) return true;
  return false;
}

// One child as the child pidfile showed it: its id, when that appeared
// there and when the supervisor emptied the file after the child's end (-1:
// not seen), in seconds on the steady clock.
struct child_start {
  pid_t pid;
  double at;
  double ended;
};

inline double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// How long serving SIGTERM may take for a supervisor that is not held: one
// held by a stuck output waits as long as the output does (for ever in the
// tests).  Served in a few milliseconds in a release build; the sanitizer
// builds on a loaded machine took up to 0.12 s.
constexpr double SIGTERM_SERVED_WITHIN = 1.0;

// Seconds from SIGTERM to the supervisor until its child `yes` has been
// killed (a zombie or gone): how long the supervisor took to serve the
// signal, to the millisecond; -1 when not within 10 s.
inline double seconds_to_serve_sigterm(pid_t supervisor, pid_t child) {
  auto served = [&] {
    std::string stat = test_support::read_if_exists("/proc/" + std::to_string(child) + "/stat");
    std::size_t close = stat.rfind(") ");
    return close == std::string::npos || stat[close + 2] == 'Z';
  };
  double start = test_support::steady_seconds();
  if (kill(supervisor, SIGTERM) != 0) return -1;
  while (!served()) {
    if (test_support::steady_seconds() - start > 10) return -1;
    usleep(1000);
  }
  return test_support::steady_seconds() - start;
}

// Watches the child pidfile at `path` until `count` children have written
// their ids (or the time is up), polling often enough for the times to be
// good to a few milliseconds.
inline std::vector<child_start> watch_child_starts(const std::string& path, std::size_t count,
                                                   int timeout_ms) {
  std::vector<child_start> starts;
  double deadline = steady_seconds() + timeout_ms / 1000.0;
  while (starts.size() < count && steady_seconds() < deadline) {
    std::string text = read_if_exists(path);
    pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
    if (text.empty() && !starts.empty() && starts.back().ended < 0)
      starts.back().ended = steady_seconds();
    if (!text.empty() && text.back() == '\n' && (starts.empty() || starts.back().pid != pid))
      starts.push_back({pid, steady_seconds(), -1});
    usleep(2000);
  }
  return starts;
}

// About `bytes` of lines of random lengths from 0 to 10,000 bytes, each
// with its newline, of letters, digits and zero bytes (one in 64), the same
// for the same seed.
inline std::string random_lines(std::size_t bytes, unsigned seed) {
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> length(0, 10000);
  static const char ALPHABET[] =
      "\0ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 .,-_+=";
  std::string text;
  text.reserve(bytes + 10001);
  while (text.size() < bytes) {
    std::size_t n = length(random);
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t bits = random();
      for (std::size_t k = i; k < std::min(n, i + 8); ++k, bits >>= 8)
        text.push_back(ALPHABET[(bits & 0xff) % 64]);
    }
    text.push_back('\n');
  }
  return text;
}

// The help the built supervisor prints for -h, on standard error: what a
// refusal that shows the help is checked against.
inline const std::string& printed_daemon_help() {
  static const std::string help = run_program({DAEMON_BINARY, "-h"}).err;
  return help;
}

// A test of the built supervisor: a working directory, files for the
// standard streams it is started with, and the guard that ends whatever it
// left running.
class DaemonProgramTest : public ::testing::Test {
 protected:
  temp_dir dir;
  temp_dir streams;
  process_guard guard;  // declared last: processes end before the directories go
  pid_t detached = 0;   // the detached process the start left behind, after start()

  std::string path(const std::string& name) const { return dir / name; }
  std::string stdout_path() const { return streams / "stdout"; }
  std::string stderr_path() const { return streams / "stderr"; }
  std::string stdout_text() const { return read_if_exists(stdout_path()); }
  std::string stderr_text() const { return read_if_exists(stderr_path()); }

  // Runs the program in `dir` and waits for the process it started (not the
  // detached one) to end; returns that exit status, -1 when it hung.
  int start(const std::vector<std::string>& args, spawn_options options = {}) {
    std::vector<std::string> argv{DAEMON_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return start_command(argv, std::move(options));
  }

  // The same for any command line that ends in running the program.
  int start_command(const std::vector<std::string>& argv, spawn_options options = {}) {
    std::vector<pid_t> before = child_pids();
    if (options.cwd.empty()) options.cwd = dir.path();
    if (options.stdout_path.empty()) options.stdout_path = stdout_path();
    if (options.stderr_path.empty()) options.stderr_path = stderr_path();
    pid_t pid = spawn_program(argv, options);
    int status = wait_exit(pid, 20000);
    if (status == -1) {
      kill(pid, SIGKILL);
      wait_exit(pid);
    }
    // The detached process leads a session of its own (once it has called
    // setsid); orphans of its children may have come to this process too.
    detached = 0;
    wait_until(
        [&] {
          for (pid_t pid_now : child_pids()) {
            if (std::find(before.begin(), before.end(), pid_now) != before.end()) continue;
            if (detached == 0) detached = pid_now;
            if (proc_stat_field(pid_now, 6) == pid_now) {
              detached = pid_now;
              return true;
            }
          }
          return detached == 0;  // nothing new: nothing to wait for
        },
        2000);
    return status;
  }

  // Starts a supervisor with -p and -P in `dir` and learns both pids.
  void start_supervised(const std::vector<std::string>& args, spawn_options options = {}) {
    std::vector<std::string> all{"-p", path("c.pid"), "-P", path("s.pid")};
    all.insert(all.end(), args.begin(), args.end());
    ASSERT_EQ(start(all, std::move(options)), 0) << stderr_text();
    supervisor = wait_for_pid(path("s.pid"));
    child = wait_for_pid(path("c.pid"));
    ASSERT_GT(supervisor, 0) << stderr_text();
    ASSERT_GT(child, 0) << stderr_text();
  }
  pid_t supervisor = 0;
  pid_t child = 0;
};

}  // namespace test_support
