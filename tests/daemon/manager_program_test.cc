// The built supervisor as a service manager reads it: the status it ends
// with after a stop, after its command's own end and after a start that
// failed, and the readiness it tells on NOTIFY_SOCKET and on --ready-fd.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/owners.h"
#include "support/daemon_run.h"
#include "support/test_support.h"

namespace {

using test_support::DaemonProgramTest;
using test_support::pid_in;
using test_support::comm_of;
using test_support::PrintTo;
using test_support::read_if_exists;
using test_support::wait_exit;
using test_support::wait_until;

// The environment of `pid` as NAME=VALUE words.
std::vector<std::string> environment_of(pid_t pid) {
  return test_support::proc_words(pid, "environ");
}

std::string mode_name(bool foreground) {
  return foreground ? "Foreground" : "Detached";
}

// A supervisor started detached (the start's status is that of the
// process that was started) or in the foreground (its own process, whose
// end the test waits for).
class DaemonManager : public DaemonProgramTest {
 protected:
  // Starts the supervisor with `args` in `dir`, its standard error in
  // stderr_path(); the supervisor's id, 0 when the start failed.
  pid_t launch(bool foreground, const std::vector<std::string>& args,
               test_support::spawn_options options = {}) {
    if (!foreground) {
      start_status = start(args, std::move(options));
      return start_status == 0 ? detached : 0;
    }
    std::vector<std::string> argv{DAEMON_BINARY, "--foreground"};
    argv.insert(argv.end(), args.begin(), args.end());
    options.cwd = dir.path();
    options.stderr_path = stderr_path();
    start_status = 0;
    return test_support::spawn_program(argv, options);
  }
  int start_status = 0;
};

// --- statuses ---------------------------------------------------------------

// How the service ends: by a stop at a moment of its run, or by itself.
struct stop_case {
  const char* name;
  std::vector<std::string> options;  // before the command
  std::string script;                // sh -c; "@" stands for the test's directory
  bool stop;                         // SIGTERM once the command ran
  bool in_delay;                     // ... and ended, in the restart delay
  int status;
};

const stop_case STOPS[] = {
    {"TermWhileRunning", {}, "touch @/ran; exec sleep 100", true, false, 0},
    {"TermWhileRunningWithRestart", {"-r"}, "touch @/ran; exec sleep 100", true, false, 0},
    {"TermInTheDelayAfterExit3", {"-R", "60"}, "touch @/ran; exit 3", true, true, 0},
    {"TermInTheDelayAfterAKill", {"-R", "60"}, "touch @/ran; kill -KILL $$", true, true, 0},
    {"TermIgnoredUntilTheStopTimeout",
     {"--stop-timeout=1"},
     "trap '' TERM; touch @/ran; while :; do sleep 0.1; done",
     true,
     false,
     0},
    {"Exit0WithoutRestart", {}, "touch @/ran; exit 0", false, false, 0},
    {"Exit3WithoutRestart", {}, "touch @/ran; exit 3", false, false, 3},
    {"KilledWithoutRestart", {}, "touch @/ran; kill -KILL $$", false, false, 128 + SIGKILL},
};

class DaemonEndStatus : public DaemonManager,
                        public ::testing::WithParamInterface<std::tuple<stop_case, bool>> {};

TEST_P(DaemonEndStatus, IsWhatTheManagerReads) {
  const auto& [c, foreground] = GetParam();
  std::vector<std::string> args{"-P", path("s.pid"), "-p", path("c.pid")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.insert(args.end(), {"sh", "-c", test_support::expand(c.script, dir.path())});
  pid_t supervisor_id = launch(foreground, args);
  ASSERT_GT(supervisor_id, 0) << stderr_text();
  if (c.stop) {
    ASSERT_TRUE(wait_until([&] { return test_support::path_exists(path("ran")); }, 10000));
    pid_t command = pid_in(path("c.pid"));
    if (c.in_delay) {
      // Emptied once the command has ended, before the delay.
      ASSERT_TRUE(wait_until([&] { return read_if_exists(path("c.pid")).empty(); }, 10000));
    }
    ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
    EXPECT_EQ(wait_exit(supervisor_id, 20000), c.status) << stderr_text();
    EXPECT_TRUE(wait_until([&] { return !test_support::process_alive(command); }, 2000));
  } else {
    EXPECT_EQ(wait_exit(supervisor_id, 20000), c.status) << stderr_text();
  }
  EXPECT_EQ(stderr_text(), "");
  EXPECT_FALSE(test_support::path_exists(path("s.pid")));
  EXPECT_FALSE(test_support::path_exists(path("c.pid")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DaemonEndStatus, ::testing::Combine(::testing::ValuesIn(STOPS), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<stop_case, bool>>& stop_info) {
      return std::string(std::get<0>(stop_info.param).name) +
             mode_name(std::get<1>(stop_info.param));
    });

// Names in a directory, none when it cannot be read (a process that has
// just ended): never throws, for it runs in a forked child.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) return names;
  while (dirent* entry = readdir(directory))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(directory);
  return names;
}

// Tasks (threads included) whose real user is `uid`, as RLIMIT_NPROC counts
// them once this process has become the command: this process as one task
// (a sanitizer's thread here ends with the exec).
int tasks_of(uid_t uid) {
  int count = 1;
  const std::string want = "Uid:\t" + std::to_string(uid) + "\t";
  const std::string self = std::to_string(getpid());
  for (const std::string& pid : names_in("/proc")) {
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    for (const std::string& task : names_in("/proc/" + pid + "/task")) {
      std::ifstream in("/proc/" + pid + "/task/" + task + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("Uid:", 0) != 0) continue;
        if (line.rfind(want, 0) == 0) ++count;
        break;
      }
    }
  }
  return count;
}

// The cases that run the same detached and in the foreground.
class DaemonInMode : public DaemonManager, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, DaemonInMode, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode_name(mode.param);
                         });

// A fork of the command's start that fails at the process limit fails the
// start, with -r too: the message and status 1, nothing left running.
TEST_P(DaemonInMode, ForkFailureAtTheProcessLimitFailsTheStart) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root to become another user";
  bool foreground = GetParam();
  // Where the other user can run it from.
  test_support::temp_dir programs;
  ASSERT_EQ(chmod(programs.path().c_str(), 0755), 0);
  std::string daemon = test_support::program_copy(programs, DAEMON_BINARY, "daemon");
  unique_fd err(open(stderr_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_GE(err.get(), 0);
  std::vector<std::string> words{daemon, "-r", "sleep", "100"};
  if (foreground) words.insert(words.begin() + 1, "--foreground");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // A user of its own, whom no other process (of a test running beside this
  // one, say) can take a process from or add one to while the limit holds.
  const uid_t user = 3000000000u + static_cast<uid_t>(getpid());
  pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    // The leak checker's scan at the end needs a thread the limit refuses.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    if (dup2(err.get(), STDERR_FILENO) == -1 || chdir("/") != 0 || setgroups(0, nullptr) != 0 ||
        setgid(user) != 0 || setuid(user) != 0)
      _exit(90);
    // Detached, the detach's fork must still work: the command's fails.
    int tasks = 0;
    try {
      tasks = tasks_of(user);
    } catch (...) {
      _exit(93);  // never back into the test runner in a copy of it
    }
    rlim_t limit = static_cast<rlim_t>(tasks + (foreground ? 0 : 1));
    rlimit nproc{limit, limit};
    if (setrlimit(RLIMIT_NPROC, &nproc) != 0) _exit(91);
    execv(argv[0], argv.data());
    _exit(92);
  }
  EXPECT_EQ(wait_exit(starter, 20000), 1) << stderr_text();
  EXPECT_EQ(stderr_text(), "daemon: fork: Resource temporarily unavailable\n");
  // The detached supervisor, orphaned to this process, ends with the start
  // it could not make; nothing else is left.
  std::vector<pid_t> left = test_support::child_pids();
  EXPECT_EQ(left.size(), foreground ? 0u : 1u);
  for (pid_t pid : left) EXPECT_EQ(wait_exit(pid, 5000), 1);
}

// --- NOTIFY_SOCKET ----------------------------------------------------------

// A service manager's end of NOTIFY_SOCKET: a datagram socket bound at a
// path, or at "@name" in the abstract namespace.
class notify_receiver {
 public:
  explicit notify_receiver(const std::string& address) {
    fd_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd_.get() < 0) test_support::fail_errno("socket");
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path, address.data(), address.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (address[0] == '@') {
      name.sun_path[0] = '\0';
    } else {
      ++length;
    }
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&name), length) != 0)
      test_support::fail_errno("bind " + address);
  }

  // The next datagram, "" when none came within timeout_ms.
  std::string next(int timeout_ms = 10000) {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) != 1) return "";
    char buffer[4096];
    ssize_t got = recv(fd_.get(), buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  unique_fd fd_;
};

// A name in the abstract namespace no other test takes.
std::string abstract_name() {
  return "@systools-test-" + std::to_string(getpid()) + "-" +
         std::to_string(test_support::steady_seconds());
}

struct notify_case {
  const char* name;
  bool abstract;  // else a path in the test's directory
  bool foreground;
  std::string end;    // how the first run ends
  std::string words;  // ... as the status line says it
};

const notify_case NOTIFICATIONS[] = {
    {"PathForeground", false, true, "exit 3", "exited 3"},
    {"AbstractDetached", true, false, "exit 3", "exited 3"},
    {"KilledPathDetached", false, false, "kill -KILL $$", "killed by SIGKILL"},
    {"KilledAbstractForeground", true, true, "kill -KILL $$", "killed by SIGKILL"},
};

class DaemonNotify : public DaemonManager, public ::testing::WithParamInterface<notify_case> {};

// The messages in order: ready with the supervisor's id at the first
// exec, the restart delay with how the first run ended, the next start
// with its restart, the stop.  The command never sees the variable.
TEST_P(DaemonNotify, TellsEachStepInOrder) {
  const notify_case& c = GetParam();
  std::string address = c.abstract ? abstract_name() : path("notify");
  notify_receiver manager(address);
  std::string script = "env > '" + path("env") + "'; if [ -e '" + path("first") +
                       "' ]; then exec sleep 100; fi; echo $$ > '" + path("first") + "'; " + c.end;
  test_support::spawn_options options;
  options.env = {"NOTIFY_SOCKET=" + address};
  pid_t supervisor_id =
      launch(c.foreground, {"-R", "1", "-p", path("c.pid"), "sh", "-c", script}, options);
  ASSERT_GT(supervisor_id, 0) << stderr_text();

  std::string ready = manager.next();
  ASSERT_THAT(ready, ::testing::StartsWith("READY=1\nMAINPID=" + std::to_string(supervisor_id) +
                                           "\nSTATUS=running as pid "));
  pid_t first = 0;
  ASSERT_TRUE(wait_until([&] { return (first = pid_in(path("first"))) > 0; }));
  EXPECT_EQ(ready, "READY=1\nMAINPID=" + std::to_string(supervisor_id) +
                       "\nSTATUS=running as pid " + std::to_string(first));
  EXPECT_EQ(manager.next(), "STATUS=restarting in 1 s after \"" + c.words + "\", restarts: 0");
  std::string second = manager.next();
  pid_t again = 0;
  ASSERT_TRUE(wait_until([&] {
    again = pid_in(path("c.pid"));
    return again > 0 && again != first && comm_of(again) == "sleep\n";
  }));
  EXPECT_EQ(second, "STATUS=running as pid " + std::to_string(again) + ", restarts: 1");
  EXPECT_THAT(environment_of(again),
              ::testing::Not(::testing::Contains(::testing::StartsWith("NOTIFY_SOCKET="))));
  EXPECT_THAT(read_if_exists(path("env")), ::testing::Not(::testing::HasSubstr("NOTIFY_SOCKET")));
  ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(wait_exit(supervisor_id), 0);
  EXPECT_EQ(manager.next(100), "") << "more than was told";
  EXPECT_EQ(stderr_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonNotify, ::testing::ValuesIn(NOTIFICATIONS),
                         test_support::case_name());

// With --keep-notify-socket the command gets the variable and tells its
// own readiness: the supervisor sends no READY=1, only its status lines.
TEST_F(DaemonManager, KeptNotifySocketGoesToTheCommandWithoutReadyOfItsOwn) {
  std::string address = path("notify");
  notify_receiver manager(address);
  test_support::spawn_options options;
  options.env = {"NOTIFY_SOCKET=" + address};
  pid_t supervisor_id =
      launch(true, {"--keep-notify-socket", "-p", path("c.pid"), "sleep", "100"}, options);
  pid_t command = test_support::wait_for_pid(path("c.pid"));
  ASSERT_GT(command, 0) << stderr_text();
  EXPECT_EQ(manager.next(), "STATUS=running as pid " + std::to_string(command));
  ASSERT_TRUE(wait_until([&] { return comm_of(command) == "sleep\n"; }));
  EXPECT_THAT(environment_of(command), ::testing::Contains("NOTIFY_SOCKET=" + address));
  ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping");
  EXPECT_EQ(wait_exit(supervisor_id), 0);
}

// A Type=notify unit whose command is missing: the start fails with 127
// and the manager never hears READY=1.
TEST_P(DaemonInMode, MissingCommandIsNeverReady) {
  bool foreground = GetParam();
  std::string address = path("notify");
  notify_receiver manager(address);
  test_support::spawn_options options;
  options.env = {"NOTIFY_SOCKET=" + address};
  pid_t supervisor_id = launch(foreground, {"-r", "/no/such/cmd"}, options);
  if (foreground) {
    EXPECT_EQ(wait_exit(supervisor_id), 127);
  } else {
    EXPECT_EQ(start_status, 127);
  }
  EXPECT_EQ(stderr_text(), "daemon: /no/such/cmd: No such file or directory\n");
  EXPECT_EQ(manager.next(200), "");
  // The same manager hears a command that can run.
  supervisor_id = launch(foreground, {"-p", path("c.pid"), "sleep", "100"}, options);
  ASSERT_GT(supervisor_id, 0) << stderr_text();
  EXPECT_THAT(manager.next(),
              ::testing::StartsWith("READY=1\nMAINPID=" + std::to_string(supervisor_id) + "\n"));
  ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor_id), 0);
}

// A manager that does not listen costs one report, not one per message,
// and the service runs as without it; a name that cannot be a socket
// address is reported at the start.
TEST_F(DaemonManager, AnUnusableNotifySocketIsReportedOnce) {
  test_support::spawn_options options;
  options.env = {"NOTIFY_SOCKET=" + path("nobody-listens")};
  std::string script =
      "n=$(cat '" + path("runs") + "' 2>/dev/null); echo \"$n.\" > '" + path("runs") + "'; exit 3";
  pid_t supervisor_id = launch(true, {"-R", "1", "sh", "-c", script}, options);
  ASSERT_TRUE(wait_until([&] { return read_if_exists(path("runs")) == "...\n"; }, 10000));
  ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor_id), 0);
  EXPECT_EQ(stderr_text(), "daemon: NOTIFY_SOCKET: send: No such file or directory\n");

  test_support::write_file(stderr_path(), "");
  std::string long_name = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
  options.env = {"NOTIFY_SOCKET=" + long_name};
  EXPECT_EQ(wait_exit(launch(true, {"-p", path("c.pid"), "true"}, options)), 0);
  EXPECT_EQ(stderr_text(), "daemon: NOTIFY_SOCKET=" + long_name + ": File name too long\n");
}

// --- --ready-fd -------------------------------------------------------------

// A newline once the command has been executed, then the end of file: the
// command does not hold the descriptor.
TEST_P(DaemonInMode, ReadyFdGetsANewlineOnceTheCommandRunsThenTheEnd) {
  bool foreground = GetParam();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd reader(fds[0]);
  unique_fd writer(fds[1]);
  test_support::spawn_options options;
  options.fd3 = writer.get();
  pid_t supervisor_id =
      launch(foreground, {"--ready-fd=3", "-p", path("c.pid"), "sleep", "100"}, options);
  writer.reset();
  ASSERT_GT(supervisor_id, 0) << stderr_text();
  pollfd ready{reader.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  char got[8] = {};
  ASSERT_EQ(read(reader.get(), got, sizeof got), 1);
  EXPECT_EQ(got[0], '\n');
  // Told after the exec, not before.
  pid_t command = pid_in(path("c.pid"));
  ASSERT_GT(command, 0);
  EXPECT_EQ(comm_of(command), "sleep\n");
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  EXPECT_EQ(read(reader.get(), got, sizeof got), 0) << "the descriptor stayed open";
  // The command may still open files of its own (sleep reads the locale):
  // none of its descriptors is the pipe.
  std::string pipe_name = test_support::fd_target(getpid(), reader.get());
  for (int fd : test_support::open_fds(command))
    EXPECT_NE(test_support::fd_target(command, fd), pipe_name) << "descriptor " << fd;
  ASSERT_EQ(kill(supervisor_id, SIGTERM), 0);
  EXPECT_EQ(wait_exit(supervisor_id), 0);
}

// A command that cannot be executed is never ready: no newline.
TEST_P(DaemonInMode, ReadyFdGetsNothingForAMissingCommand) {
  bool foreground = GetParam();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  unique_fd reader(fds[0]);
  unique_fd writer(fds[1]);
  test_support::spawn_options options;
  options.fd3 = writer.get();
  pid_t supervisor_id = launch(foreground, {"--ready-fd=3", "/no/such/cmd"}, options);
  writer.reset();
  EXPECT_EQ(foreground ? wait_exit(supervisor_id) : start_status, 127);
  pollfd ready{reader.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 10000), 1);
  char got[8] = {};
  EXPECT_EQ(read(reader.get(), got, sizeof got), 0);
}

struct bad_ready_fd_case {
  const char* name;
  std::string value;
  std::string message;
};

const bad_ready_fd_case BAD_READY_FDS[] = {
    {"StandardOutput", "1", "daemon: --ready-fd: 1 is a standard stream\n"},
    {"StandardInput", "0", "daemon: --ready-fd: 0 is a standard stream\n"},
    {"NotOpen", "9", "daemon: --ready-fd: 9 is not an open descriptor\n"},
    {"NotANumber", "x3", "daemon: --ready-fd: not a descriptor number: x3\n"},
    {"Negative", "-4", "daemon: --ready-fd: not a descriptor number: -4\n"},
};

class DaemonBadReadyFd : public DaemonManager,
                         public ::testing::WithParamInterface<bad_ready_fd_case> {};

TEST_P(DaemonBadReadyFd, IsRefusedBeforeAnythingRuns) {
  const bad_ready_fd_case& c = GetParam();
  EXPECT_EQ(start({"--ready-fd=" + c.value, "-P", path("s.pid"), "touch", path("ran")}), 1);
  EXPECT_EQ(stderr_text(), c.message);
  EXPECT_EQ(detached, 0);
  EXPECT_THAT(test_support::list_directory(dir.path()), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, DaemonBadReadyFd, ::testing::ValuesIn(BAD_READY_FDS),
                         test_support::case_name());

}  // namespace
