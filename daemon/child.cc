#include "daemon/child.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "daemon/assert.h"
#include "daemon/checked_clock.h"
#include "daemon/exit_status.h"
#include "daemon/relay.h"
#include "daemon/start_report.h"
#include "daemon/terminal.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/oom.h"
#include "platform/pidfile.h"
#include "platform/proctitle.h"
#include "platform/user_switch.h"

namespace {

// A start that cannot work: the report goes to whoever waits for the exec
// (the supervisor for its first child, the starting process without
// supervision), else to standard error; then this process ends.
[[noreturn]] __attribute__((format(printf, 4, 5))) void start_failed(const daemon_state& state,
                                                                     int status, int code,
                                                                     const char* format, ...) {
  char text[START_TEXT_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (code != 0) {
    size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof text - used, ": %s", error_text(code));
  }
  int fd = state.child.exec_report_fd >= 0 ? state.child.exec_report_fd : state.ready_fd;
  if (fd >= 0 && send_start_report(fd, status, text) == 0) _exit(status);
  report::errx(status, "%s", text);
}

void set_disposition(const daemon_state& state, int signo, void (*handler)(int)) {
  if (signal(signo, handler) == SIG_ERR) start_failed(state, exit_status::failure, errno, "signal");
}

// Sets the action of `signo`, keeping the one it had for the command.
void change_disposition(startup_signals* startup, int signo, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (sigaction(signo, &action, &startup->actions[signo]) != 0)
    report::err(exit_status::failure, "sigaction");
  sigaddset(&startup->changed, signo);
}

// The signal state we were started with, HUP and TERM at their defaults:
// the command can always be stopped and told to reopen, even when the
// supervisor was started with them ignored (nohup).
void restore_startup_signals(const daemon_state& state) {
  const startup_signals& startup = state.startup;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&startup.changed, signo) != 1) continue;
    if (sigaction(signo, &startup.actions[signo], nullptr) != 0)
      start_failed(state, exit_status::failure, errno, "sigaction");
  }
  set_disposition(state, SIGHUP, SIG_DFL);
  set_disposition(state, SIGTERM, SIG_DFL);
  if (sigprocmask(SIG_SETMASK, &startup.mask, nullptr) != 0)
    start_failed(state, exit_status::failure, errno, "sigprocmask");
}

// The first child's exec, waited for through `fd` (the read end of a
// close-on-exec pipe the child holds the other end of): its end of file
// comes with the exec; a report, when the start could not work.  True when
// the report came.
bool exec_failed(int fd, start_report* failure) {
  int got = read_start_report(fd, failure);
  if (got == -1) report::warn("read");
  close(fd);
  return got == 1;
}

// The user of -u, with the user's own groups, USER, HOME and SHELL.
void become_user(const daemon_state& state, const char* user) {
  passwd* entry = getpwnam(user);
  if (entry == nullptr) start_failed(state, exit_status::failure, 0, "unknown user: %s", user);
  if (switch_user(entry) != 0)
    start_failed(state, exit_status::failure, 0, "failed to set user environment");
  const char* shell =
      entry->pw_shell != nullptr && entry->pw_shell[0] != '\0' ? entry->pw_shell : "/bin/sh";
  if (setenv("USER", entry->pw_name, 1) != 0 || setenv("HOME", entry->pw_dir, 1) != 0 ||
      setenv("SHELL", shell, 1) != 0)
    start_failed(state, exit_status::failure, errno, "setenv");
}

// The child's side of the fork: the write end onto the streams of the mask,
// nothing else of the supervisor's, then the command.
[[noreturn]] void become_command(daemon_state* state) {
  // Its failures end this process only.
  report::set_fatal_cleanup(nullptr);
  // The supervisor does the same; whichever comes first makes the group.
  if (state->options.stop_group && setpgid(0, 0) == -1)
    start_failed(*state, exit_status::failure, errno, "setpgid");
  // The terminal too; its failure is the supervisor's to report.
  static_cast<void>(terminal_give(*state, getpid()));
  event_loop_close(&state->loop);
  int write_end = state->child.write_end;
  // The read ends first: one may sit on 1 or 2, where the write end goes.
  // Closed only: the loop's watches belong to the supervisor.
  for (output_pipe& pipe : state->relay.pipes) close_if_open(pipe.fd);
  state->child.output = nullptr;
  bool to_stderr = (state->options.output_mask & OUTPUT_STDERR) != 0;
  bool to_stdout = (state->options.output_mask & OUTPUT_STDOUT) != 0;
  if (to_stderr && dup2(write_end, STDERR_FILENO) == -1)
    start_failed(*state, exit_status::failure, errno, "dup2");
  if (to_stdout && dup2(write_end, STDOUT_FILENO) == -1)
    start_failed(*state, exit_status::failure, errno, "dup2");
  if ((to_stderr && write_end == STDERR_FILENO) || (to_stdout && write_end == STDOUT_FILENO)) {
    // Already in place, so dup2 did not clear close-on-exec.
    if (fcntl(write_end, F_SETFD, 0) == -1)
      start_failed(*state, exit_status::failure, errno, "fcntl");
  } else {
    close(write_end);
  }
  state->child.write_end = -1;
  daemon_exec(state);
}

// A call of the start failed (errno tells why).  Before the first exec the
// start has failed, as one whose exec failed: its report in *failure, 1.
// Later the supervisor cannot go on.
int start_call_failed(daemon_state* state, start_report* failure, const char* call) {
  if (state->child.started_once) report::err(exit_status::failure, "%s", call);
  failure->status = exit_status::failure;
  std::snprintf(failure->text, sizeof failure->text, "%s: %s", call, error_text(errno));
  state->run = run_state::no_child;
  return 1;
}

// The fork failed (errno tells why): the start has failed before the first
// exec; later it is reported and tried again as any ended child.
int fork_failed(daemon_state* state, start_report* failure) {
  state->child.fork_error = errno;
  if (!state->child.started_once) return start_call_failed(state, failure, "fork");
  report::try_warn("fork");
  state->run = run_state::no_child;
  errno = state->child.fork_error;
  return -1;
}

}  // namespace

void save_startup_signals(startup_signals* startup) {
  sigset_t served;
  sigemptyset(&served);
  for (int signo : SERVED_SIGNALS) sigaddset(&served, signo);
  if (sigprocmask(SIG_BLOCK, &served, &startup->mask) != 0)
    report::err(exit_status::failure, "sigprocmask");
  sigemptyset(&startup->changed);
  // An inherited ignored SIGCHLD would make the kernel reap the children
  // itself, and the supervisor would never see its child end.
  change_disposition(startup, SIGCHLD, SIG_DFL);
}

void ignore_other_signals(startup_signals* startup) {
  // A reader of our standard output that goes away, or an output file that
  // is a FIFO without reader, must cost that output only, not the supervisor
  // (which would leave its child and pidfiles behind); the rest mean nothing
  // to it and would end it by their default.
  for (int signo :
       {SIGPIPE, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU, SIGXFSZ})
    change_disposition(startup, signo, SIG_IGN);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo)
    change_disposition(startup, signo, SIG_IGN);
}

int signal_child(const daemon_state& state, int signo) {
  return kill(state.options.stop_group ? -state.child.pid : state.child.pid, signo);
}

int start_child(daemon_state* state, start_report* failure) {
  child_process& child = state->child;
  DAEMON_ASSERT(child.output == nullptr && child.write_end == -1);
  state->run = run_state::running;
  child.fork_error = 0;
  oom_protect(&state->oom);
  // Close-on-exec: the command gets only the write end moved onto 1 and/or 2.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) == -1) return start_call_failed(state, failure, "pipe");
  child.write_end = fds[1];
  int exec_fds[2] = {-1, -1};
  if (!child.started_once && pipe2(exec_fds, O_CLOEXEC) == -1) {
    close(fds[0]);
    close_if_open(child.write_end);
    return start_call_failed(state, failure, "pipe");
  }
  child.exec_report_fd = exec_fds[1];
  child.started_ns = checked_monotonic_ns();
  child.pid = fork();
  if (child.pid == 0) {
    for (int fd : {fds[0], exec_fds[0]}) close_if_open(fd);
    become_command(state);
  }
  int saved = errno;
  // Before any signal can be meant for the group.  EACCES: the child has
  // executed the command, after making the group itself.
  if (child.pid > 0 && state->options.stop_group && setpgid(child.pid, child.pid) == -1 &&
      errno != EACCES)
    report::try_warn("setpgid");
  // EPERM: the command left the session already, and the terminal with it.
  if (child.pid > 0 && terminal_give(*state, child.pid) == -1 && errno != EPERM)
    report::try_warn("tcsetpgrp");
  close_if_open(child.write_end);
  close_if_open(child.exec_report_fd);
  if (child.pid == -1) {
    for (int fd : {fds[0], exec_fds[0]}) close_if_open(fd);
    errno = saved;
    return fork_failed(state, failure);
  }
  if (exec_fds[0] >= 0 && exec_failed(exec_fds[0], failure)) {
    close(fds[0]);
    while (waitpid(child.pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    child.pid = -1;
    state->run = run_state::no_child;
    return 1;
  }
  child.started_once = true;
  child.output = relay_add_pipe(state->relay, state->options, state->loop, fds[0]);
  setproctitle("%s[%d]", state->options.title, static_cast<int>(child.pid));
  return 0;
}

void daemon_exec(daemon_state* state) {
  DAEMON_ASSERT(state != nullptr);
  // The command is no more protected from the out-of-memory killer than the
  // user who started us; done while still allowed to write our own score.
  oom_restore(&state->oom);
  pidfile_write(state->pidfiles.child);
  if (state->options.user != nullptr) become_user(*state, state->options.user);
  if (state->options.supervise) {
    // The command ends with its supervisor: one killed outright must not
    // leave it running unsupervised, for a new supervisor to start a second
    // copy beside it.  Set after the user switch, which clears it; a
    // supervisor gone before it was set is not noticed by it.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
      start_failed(*state, exit_status::failure, errno, "prctl");
    if (getppid() != state->supervisor_pid) std::_Exit(exit_status::failure);
  }
  restore_startup_signals(*state);
  execvp(state->options.command_argv[0], state->options.command_argv);
  int code = errno;
  start_failed(*state, code == ENOENT ? exit_status::not_found : exit_status::cannot_execute, code,
               "%s", state->options.command_argv[0]);
}
