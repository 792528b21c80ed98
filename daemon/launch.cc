#include "daemon/launch.h"

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon/assert.h"
#include "daemon/options.h"
#include "daemon/relay.h"
#include "daemon/supervise.h"
#include "platform/err.h"
#include "platform/oom.h"
#include "platform/pidfile.h"
#include "platform/standard_streams.h"
#include "platform/user_switch.h"

namespace {

constexpr mode_t PIDFILE_MODE = 0600;

// What the user started us with; every command gets it back.
sigset_t startup_signal_mask;
struct sigaction startup_sigchld_action;
struct sigaction startup_sigpipe_action;

void set_disposition(int signo, void (*handler)(int)) {
  if (signal(signo, handler) == SIG_ERR) report::err(1, "signal");
}

// Keeps the startup signal state for the command, then ignores what the
// supervisor's loop reads instead.
void prepare_signals() {
  if (sigprocmask(SIG_SETMASK, nullptr, &startup_signal_mask) != 0) report::err(1, "sigprocmask");
  if (sigaction(SIGCHLD, nullptr, &startup_sigchld_action) != 0) report::err(1, "sigaction");
  if (sigaction(SIGPIPE, nullptr, &startup_sigpipe_action) != 0) report::err(1, "sigaction");
  set_disposition(SIGHUP, SIG_IGN);
  set_disposition(SIGTERM, SIG_IGN);
  // An inherited ignored SIGCHLD would make the kernel reap the children
  // itself, and the supervisor would never see its child end.
  set_disposition(SIGCHLD, SIG_DFL);
}

// Takes the pidfile at `path`, or ends: status 3 while another process holds
// it, 2 when it cannot be had.  A child pidfile already taken is removed.
pidfh* take_pidfile(daemon_state* state, const char* path, const char* what) {
  pid_t other = 0;
  pidfh* handle = pidfile_open(path, PIDFILE_MODE, &other);
  if (handle != nullptr) return handle;
  int saved = errno;
  pidfile_remove(state->child_pidfile_handle);
  state->child_pidfile_handle = nullptr;
  errno = saved;
  if (errno == EEXIST) report::errx(3, "process already running, pid: %d", static_cast<int>(other));
  report::err(2, "%s ``%s''", what, path);
}

// The output file, syslog and both pidfiles, before detaching: a refusal is
// still seen by whoever started us.
void open_outputs(daemon_state* state) {
  if (state->output_file != nullptr) {
    state->output_file_fd = open(state->output_file, OUTPUT_FILE_FLAGS, OUTPUT_FILE_MODE);
    if (state->output_file_fd == -1) report::err(7, "open");
  }
  if (state->send_to_syslog)
    openlog(state->syslog_tag, LOG_PID | LOG_NDELAY, state->syslog_facility);
  if (state->child_pidfile != nullptr)
    state->child_pidfile_handle = take_pidfile(state, state->child_pidfile, "pidfile");
  if (state->supervisor_pidfile != nullptr)
    state->supervisor_pidfile_handle = take_pidfile(state, state->supervisor_pidfile, "ppidfile");
}

}  // namespace

int daemon_main(int argc, char** argv) {
  // A closed standard stream would hand its number to the output file or a
  // pidfile, which daemon() then replaces with the null device for -f.
  if (open_missing_standard_streams() == -1) report::err(1, "/dev/null");
  prepare_signals();
  daemon_state state;
  parse_options(&state, argc, argv);
  open_outputs(&state);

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
  // What each pipe holds now, and its unfinished line, whoever still has it
  // open for writing.
  relay_release_all(state);
  event_loop_close(&state->loop);
  close_if_open(state->output_file_fd);
  close_if_open(state->pipe_fd[0]);
  close_if_open(state->pipe_fd[1]);
  if (state->send_to_syslog) closelog();
  remove_pidfiles(state);
  std::exit(1);
}

void remove_pidfiles(daemon_state* state) {
  pidfile_remove(state->child_pidfile_handle);
  state->child_pidfile_handle = nullptr;
  pidfile_remove(state->supervisor_pidfile_handle);
  state->supervisor_pidfile_handle = nullptr;
}
