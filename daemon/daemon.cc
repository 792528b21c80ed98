#include "daemon/daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/err.h"
#include "platform/event_loop.h"
#include "platform/oom.h"
#include "platform/pidfile.h"
#include "platform/proctitle.h"
#include "platform/user_switch.h"

namespace {

// Internal invariants stay checked in release builds too.
[[noreturn]] void assertion_failed(const char* expression, const char* function, const char* file,
                                   int line) {
  std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expression,
               function, file, line);
  std::abort();
}

#define DAEMON_ASSERT(expression)      \
  ((expression) ? static_cast<void>(0) \
                : assertion_failed(#expression, __func__, __FILE__, __LINE__))

constexpr int OUTPUT_FILE_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t OUTPUT_FILE_MODE = 0600;
constexpr mode_t PIDFILE_MODE = 0600;

// Reads relayed per read event before other events get their turn again.
constexpr int RELAY_READ_BUDGET = 64;

// What the user started us with; every command gets it back.
sigset_t startup_signal_mask;
struct sigaction startup_sigchld_action;
struct sigaction startup_sigpipe_action;

// The relay's line buffer: data only in the first LBUF_SIZE - 1 bytes.
char line_buffer[LBUF_SIZE];
size_t bytes_read = 0;

constexpr option long_options[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// -R: base 0, at least one digit, at least 1; trailing characters ignored.
// A value past the int range is held at INT_MAX rather than wrapped into a
// negative or zero delay.
bool parse_restart_delay(const char* text, int* delay) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 0);
  if (end == text || value < 1) return false;
  *delay = value > INT_MAX ? INT_MAX : static_cast<int>(value);
  return true;
}

// -m: base 10, at least one digit, 0 to 3; trailing characters ignored.
bool parse_output_mask(const char* text, int* mask) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || value < 0 || value > 3) return false;
  *mask = static_cast<int>(value);
  return true;
}

void set_disposition(int signo, void (*handler)(int)) {
  if (signal(signo, handler) == SIG_ERR) report::err(1, "signal");
}

void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Ends the process when a call of the event loop failed.
void check_loop(const char* failed) {
  if (failed != nullptr) report::err(1, "%s", failed);
}

void reap_child(daemon_state* state) {
  // No child of ours runs in the restart delay.
  if (state->child_pid <= 0) return;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0) return;
    if (pid < 0) {
      if (errno == EINTR) continue;
      report::warn("waitpid");
      return;
    }
    if (pid == state->child_pid && (WIFEXITED(status) || WIFSIGNALED(status))) {
      state->child_pid = -1;
      state->run_state = RUN_NO_CHILD;
      while (listen_child(state->pipe_fd[0], state)) {
      }
      return;
    }
  }
}

// What a read of `fd` would get now; 0 also when that cannot be told.
int bytes_ready(int fd) {
  int ready = 0;
  if (ioctl(fd, FIONREAD, &ready) == -1) return 0;
  return ready;
}

void write_output_file(const char* data, size_t len, daemon_state* state) {
  if (state->output_file_fd == -1) return;
  // A short write (disk full) is neither completed nor reported.
  if (write(state->output_file_fd, data, len) == -1) report::warn("write");
}

// One piece to syslog, (when to_file) the output file, and standard output.
void output_piece(const char* data, size_t len, daemon_state* state, bool to_file) {
  DAEMON_ASSERT(len <= LBUF_SIZE);
  if (len == 0) return;
  int length = static_cast<int>(len);
  if (state->send_to_syslog) relay_syslog(state->syslog_priority, "%.*s", length, data);
  if (to_file) write_output_file(data, len, state);
  if (state->daemon_noclose != 0 && !state->send_to_syslog && state->output_file_fd == -1) {
    std::printf("%.*s", length, data);
  }
}

// SIGTERM: a running child is told and not restarted; the supervisor ends
// once it has gone.  With no child (in the restart delay) it ends at once.
void stop_supervising(daemon_state* state) {
  if (state->run_state == RUN_NO_CHILD) daemon_terminate(state);
  if (state->run_state != RUN_SUPERVISING) return;  // told already
  state->run_state = RUN_STOPPING;
  state->restart_enabled = false;
  if (state->child_pid > 0) kill(state->child_pid, SIGTERM);
}

void handle_signal(daemon_state* state, int signo) {
  switch (signo) {
    case SIGHUP:
      reopen_output_file(state);
      break;
    case SIGTERM:
      stop_supervising(state);
      break;
    case SIGCHLD:
      reap_child(state);
      break;
  }
}

// Waits for one event and acts on it: the supervision loop and the restart
// delay both come here.  The timer is the caller's to act on.
event_kind handle_next_event(daemon_state* state) {
  loop_event event;
  check_loop(event_loop_wait(&state->loop, &event));
  if (event.kind == event_kind::readable) relay_ready_output(event.fd, state);
  if (event.kind == event_kind::signal) handle_signal(state, event.signo);
  return event.kind;
}

[[noreturn]] void supervise(daemon_state* state) {
  for (;;) {
    start_child(state);
    if (state->run_state != RUN_NO_CHILD) {
      daemon_eventloop(state);
      close_if_open(state->pipe_fd[0]);
      if (state->restart_enabled) pidfile_truncate(state->child_pidfile_handle);
    }
    DAEMON_ASSERT(state->pipe_fd[0] == -1 && state->pipe_fd[1] == -1);
    if (!state->restart_enabled) daemon_terminate(state);
    daemon_sleep(state);
    DAEMON_ASSERT(state->restart_enabled);
  }
}

}  // namespace

const syslog_name syslog_facility_table[25] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"console", 112},
    {"cron", LOG_CRON},     {"daemon", LOG_DAEMON},     {"ftp", LOG_FTP},
    {"kern", LOG_KERN},     {"lpr", LOG_LPR},           {"mail", LOG_MAIL},
    {"mark", 192},          {"news", LOG_NEWS},         {"ntp", 96},
    {"security", 104},      {"syslog", LOG_SYSLOG},     {"user", LOG_USER},
    {"uucp", LOG_UUCP},     {"local0", LOG_LOCAL0},     {"local1", LOG_LOCAL1},
    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},     {"local4", LOG_LOCAL4},
    {"local5", LOG_LOCAL5}, {"local6", LOG_LOCAL6},     {"local7", LOG_LOCAL7},
    {nullptr, -1},
};

const syslog_name syslog_priority_table[13] = {
    {"alert", LOG_ALERT},   {"crit", LOG_CRIT},   {"debug", LOG_DEBUG},  {"emerg", LOG_EMERG},
    {"err", LOG_ERR},       {"error", LOG_ERR},   {"info", LOG_INFO},    {"none", 16},
    {"notice", LOG_NOTICE}, {"panic", LOG_EMERG}, {"warn", LOG_WARNING}, {"warning", LOG_WARNING},
    {nullptr, -1},
};

int syslog_lookup(const syslog_name* table, const char* name) {
  for (; table->name != nullptr; ++table) {
    if (std::strcmp(table->name, name) == 0) return table->value;
  }
  return table->value;
}

const std::string_view daemon_synopsis =
    "usage: daemon [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "command arguments ...\n";

const std::string_view daemon_option_help =
    "  --change-dir         -c         Change the current working directory to root\n"
    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
    "  --syslog             -S         Send output to syslog\n"
    "  --output-file        -o <file>  Append output of the child process to file\n"
    "  --output-mask        -m <mask>  What to send to syslog/file\n"
    "                                  1=stdout, 2=stderr, 3=both\n"
    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
    "  --title              -t <title> Set the title of the supervisor process\n"
    "  --user               -u <user>  Drop privileges, run as given user\n"
    "  --syslog-priority    -s <prio>  Set syslog priority\n"
    "  --syslog-facility    -l <flty>  Set syslog facility\n"
    "  --syslog-tag         -T <tag>   Set syslog tag\n"
    "  --help               -h         Show this help\n";

syslog_function relay_syslog = ::syslog;

void print_usage(int status) {
  write_stderr(daemon_synopsis);
  write_stderr(daemon_option_help);
  std::exit(status);
}

void parse_options(daemon_state* state, int argc, char** argv) {
  DAEMON_ASSERT(state != nullptr);
  optind = 0;  // full restart of getopt's scan, also for a second parse
  int ch;
  while ((ch = getopt_long(argc, argv, "+cfHSp:P:ru:o:s:l:t:m:R:T:h", long_options, nullptr)) !=
         -1) {
    switch (ch) {
      case 'c':
        state->daemon_nochdir = 0;
        break;
      case 'f':
        state->daemon_noclose = 0;
        break;
      case 'H':
        state->reopen_on_sighup = true;
        break;
      case 'S':
        state->send_to_syslog = true;
        state->run_state = RUN_SUPERVISING;
        break;
      case 'o':
        state->output_file = optarg;
        state->run_state = RUN_SUPERVISING;
        break;
      case 'm':
        if (!parse_output_mask(optarg, &state->output_mask))
          report::errx(6, "unrecognized listening mask");
        break;
      case 'p':
        state->child_pidfile = optarg;
        state->run_state = RUN_SUPERVISING;
        break;
      case 'P':
        state->supervisor_pidfile = optarg;
        state->run_state = RUN_SUPERVISING;
        break;
      case 'r':
        state->restart_enabled = true;
        state->run_state = RUN_SUPERVISING;
        break;
      case 'R':
        if (!parse_restart_delay(optarg, &state->restart_delay_secs)) {
          report::errx(6, "invalid restart delay");
        }
        state->restart_enabled = true;
        state->run_state = RUN_SUPERVISING;
        break;
      case 't':
        state->title = optarg;
        break;
      case 'u':
        state->user = optarg;
        break;
      case 's': {
        int value = syslog_lookup(syslog_priority_table, optarg);
        if (value == -1) report::errx(4, "unrecognized syslog priority");
        state->syslog_priority = value;
        state->send_to_syslog = true;
        state->run_state = RUN_SUPERVISING;
        break;
      }
      case 'l': {
        int value = syslog_lookup(syslog_facility_table, optarg);
        if (value == -1) report::errx(5, "unrecognized syslog facility");
        state->syslog_facility = value;
        state->send_to_syslog = true;
        state->run_state = RUN_SUPERVISING;
        break;
      }
      case 'T':
        state->syslog_tag = optarg;
        state->send_to_syslog = true;
        state->run_state = RUN_SUPERVISING;
        break;
      case 'h':
        print_usage(0);
      default:
        print_usage(1);
    }
  }
  if (optind >= argc) print_usage(1);
  state->command_argv = argv + optind;
  if (state->title == nullptr) state->title = argv[optind];
}

int daemon_main(int argc, char** argv) {
  // A closed standard stream would hand its number to the output file or a
  // pidfile, which daemon() then replaces with the null device for -f.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd != fd) {
      if (null_fd >= 0) close(null_fd);
      report::err(1, "/dev/null");
    }
  }
  if (sigprocmask(SIG_SETMASK, nullptr, &startup_signal_mask) != 0) report::err(1, "sigprocmask");
  if (sigaction(SIGCHLD, nullptr, &startup_sigchld_action) != 0) report::err(1, "sigaction");
  if (sigaction(SIGPIPE, nullptr, &startup_sigpipe_action) != 0) report::err(1, "sigaction");
  set_disposition(SIGHUP, SIG_IGN);
  set_disposition(SIGTERM, SIG_IGN);
  // An inherited ignored SIGCHLD would make the kernel reap the children
  // itself, and the supervisor would never see its child end.
  set_disposition(SIGCHLD, SIG_DFL);

  daemon_state state;
  parse_options(&state, argc, argv);

  if (state.output_file != nullptr) {
    state.output_file_fd = open(state.output_file, OUTPUT_FILE_FLAGS, OUTPUT_FILE_MODE);
    if (state.output_file_fd == -1) report::err(7, "open");
  }
  if (state.send_to_syslog) openlog(state.syslog_tag, LOG_PID | LOG_NDELAY, state.syslog_facility);
  if (state.child_pidfile != nullptr) {
    pid_t other = 0;
    state.child_pidfile_handle = pidfile_open(state.child_pidfile, PIDFILE_MODE, &other);
    if (state.child_pidfile_handle == nullptr) {
      if (errno == EEXIST)
        report::errx(3, "process already running, pid: %d", static_cast<int>(other));
      report::err(2, "pidfile ``%s''", state.child_pidfile);
    }
  }
  if (state.supervisor_pidfile != nullptr) {
    pid_t other = 0;
    state.supervisor_pidfile_handle = pidfile_open(state.supervisor_pidfile, PIDFILE_MODE, &other);
    if (state.supervisor_pidfile_handle == nullptr) {
      int saved = errno;
      pidfile_remove(state.child_pidfile_handle);
      state.child_pidfile_handle = nullptr;
      errno = saved;
      if (errno == EEXIST)
        report::errx(3, "process already running, pid: %d", static_cast<int>(other));
      report::err(2, "ppidfile ``%s''", state.supervisor_pidfile);
    }
  }

  if (daemon(state.daemon_nochdir, state.daemon_noclose) == -1) {
    report::warn("daemon");
    daemon_terminate(&state);
  }
  if (state.run_state == RUN_DIRECT) daemon_exec(&state);

  // A reader of our standard output that goes away, or an output file that
  // is a FIFO without reader, must cost that output only, not the supervisor
  // (which would leave its child and pidfiles behind).
  set_disposition(SIGPIPE, SIG_IGN);
  state.supervisor_pid = getpid();
  pidfile_write(state.supervisor_pidfile_handle);
  open_event_loop(&state);
  supervise(&state);
}

void daemon_exec(daemon_state* state) {
  DAEMON_ASSERT(state != nullptr);
  // The command is no more protected from the out-of-memory killer than the
  // user who started us; done while still allowed to write our own score.
  oom_restore();
  pidfile_write(state->child_pidfile_handle);
  if (state->user != nullptr) {
    passwd* entry = getpwnam(state->user);
    if (entry == nullptr) report::errx(1, "unknown user: %s", state->user);
    if (switch_user(entry) != 0) report::errx(1, "failed to set user environment");
    const char* shell =
        entry->pw_shell != nullptr && entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh";
    if (setenv("USER", entry->pw_name, 1) != 0) report::err(1, "setenv");
    if (setenv("HOME", entry->pw_dir, 1) != 0) report::err(1, "setenv");
    if (setenv("SHELL", shell, 1) != 0) report::err(1, "setenv");
  }
  if (state->run_state != RUN_DIRECT) {
    // The command ends with its supervisor: one killed outright must not
    // leave it running unsupervised, for a new supervisor to start a second
    // copy beside it.  Set after the user switch, which clears it; a
    // supervisor gone before it was set is not noticed by it.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report::err(1, "prctl");
    if (getppid() != state->supervisor_pid) std::_Exit(1);
  }
  set_disposition(SIGHUP, SIG_DFL);
  set_disposition(SIGTERM, SIG_DFL);
  if (sigaction(SIGCHLD, &startup_sigchld_action, nullptr) != 0) report::err(1, "sigaction");
  if (sigaction(SIGPIPE, &startup_sigpipe_action, nullptr) != 0) report::err(1, "sigaction");
  if (sigprocmask(SIG_SETMASK, &startup_signal_mask, nullptr) != 0) report::err(1, "sigprocmask");
  execvp(state->command_argv[0], state->command_argv);
  report::err(1, "%s", state->command_argv[0]);
}

void daemon_terminate(daemon_state* state) {
  DAEMON_ASSERT(state != nullptr);
  event_loop_close(&state->loop);
  close_if_open(state->output_file_fd);
  close_if_open(state->pipe_fd[0]);
  close_if_open(state->pipe_fd[1]);
  if (state->send_to_syslog) closelog();
  pidfile_remove(state->child_pidfile_handle);
  state->child_pidfile_handle = nullptr;
  pidfile_remove(state->supervisor_pidfile_handle);
  state->supervisor_pidfile_handle = nullptr;
  std::exit(1);
}

void start_child(daemon_state* state) {
  state->run_state = RUN_SUPERVISING;
  oom_protect();
  // Close-on-exec: the command gets only the write end moved onto 1 and/or 2.
  if (pipe2(state->pipe_fd, O_CLOEXEC) == -1) report::err(1, "pipe");
  watch_output(state, state->pipe_fd[0]);

  state->child_pid = fork();
  if (state->child_pid == -1) {
    report::warn("fork");
    state->run_state = RUN_NO_CHILD;
    close_if_open(state->pipe_fd[0]);
    close_if_open(state->pipe_fd[1]);
    return;
  }
  if (state->child_pid == 0) {
    event_loop_close(&state->loop);
    int write_end = state->pipe_fd[1];
    // The read end first: it may sit on 1 or 2, where the write end goes.
    close_if_open(state->pipe_fd[0]);
    bool to_stderr = (state->output_mask & 2) != 0;
    bool to_stdout = (state->output_mask & 1) != 0;
    if (to_stderr && dup2(write_end, STDERR_FILENO) == -1) report::err(1, "dup2");
    if (to_stdout && dup2(write_end, STDOUT_FILENO) == -1) report::err(1, "dup2");
    if ((to_stderr && write_end == STDERR_FILENO) || (to_stdout && write_end == STDOUT_FILENO)) {
      // Already in place, so dup2 did not clear close-on-exec.
      if (fcntl(write_end, F_SETFD, 0) == -1) report::err(1, "fcntl");
    } else {
      close(write_end);
    }
    state->pipe_fd[1] = -1;
    daemon_exec(state);
  }
  close_if_open(state->pipe_fd[1]);
  setproctitle("%s[%d]", state->title, static_cast<int>(state->child_pid));
  setbuf(stdout, nullptr);
}

void open_event_loop(daemon_state* state) {
  check_loop(event_loop_open(&state->loop));
  sigset_t signals;
  sigemptyset(&signals);
  for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&signals, signo);
  check_loop(event_loop_watch_signals(&state->loop, &signals));
}

void daemon_eventloop(daemon_state* state) {
  while (state->run_state != RUN_NO_CHILD) handle_next_event(state);
}

void daemon_sleep(daemon_state* state) {
  DAEMON_ASSERT(state->pipe_fd[0] == -1 && state->pipe_fd[1] == -1);
  check_loop(event_loop_start_timer(&state->loop, state->restart_delay_secs));
  while (handle_next_event(state) != event_kind::timer) {
  }
}

void reopen_output_file(daemon_state* state) {
  if (!state->reopen_on_sighup || state->output_file_fd < 0) return;
  int fd = open(state->output_file, OUTPUT_FILE_FLAGS, OUTPUT_FILE_MODE);
  close(state->output_file_fd);
  state->output_file_fd = fd;
}

bool listen_child(int fd, daemon_state* state) {
  DAEMON_ASSERT(state != nullptr);
  DAEMON_ASSERT(bytes_read < LBUF_SIZE - 1);
  ssize_t got = read(fd, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
  if (got > 0) {
    bytes_read += static_cast<size_t>(got);
    line_buffer[LBUF_SIZE - 1] = '\0';
    // Lines are relayed from where they lie; the rest moves to the front once.
    // The output file takes all complete lines of this read in one write:
    // the same bytes, still whole lines per write, a fraction of the calls.
    size_t start = 0;
    for (;;) {
      const void* newline = std::memchr(line_buffer + start, '\n', bytes_read - start);
      if (newline == nullptr) break;
      size_t bytes_line =
          static_cast<size_t>(static_cast<const char*>(newline) - line_buffer) + 1 - start;
      output_piece(line_buffer + start, bytes_line, state, false);
      start += bytes_line;
    }
    if (start > 0) write_output_file(line_buffer, start, state);
    bytes_read -= start;
    if (start > 0 && bytes_read > 0) std::memmove(line_buffer, line_buffer + start, bytes_read);
    if (bytes_read == LBUF_SIZE - 1) {
      do_output(line_buffer, bytes_read, state);
      bytes_read = 0;
    }
    return true;
  }
  if (got == -1 && errno == EINTR) return true;
  if (got == -1) {
    report::warn("read");
    return false;
  }
  if (bytes_read > 0) {
    do_output(line_buffer, bytes_read, state);
    bytes_read = 0;
  }
  return false;
}

void do_output(const char* data, size_t len, daemon_state* state) {
  output_piece(data, len, state, true);
}

void watch_output(daemon_state* state, int fd) {
  check_loop(event_loop_watch_read(&state->loop, fd));
}

void relay_ready_output(int fd, daemon_state* state) {
  for (int reads = 0; bytes_ready(fd) > 0; ++reads) {
    // A child that writes without pause must not starve the signals: watch
    // the read end again, which reports the rest as a new event after them.
    if (reads == RELAY_READ_BUDGET) {
      if (state->loop.epoll_fd >= 0) watch_output(state, fd);
      return;
    }
    if (!listen_child(fd, state)) return;
  }
}

size_t relay_held_bytes() {
  return bytes_read;
}
