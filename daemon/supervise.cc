#include "daemon/supervise.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "daemon/assert.h"
#include "daemon/launch.h"
#include "daemon/relay.h"
#include "platform/err.h"
#include "platform/oom.h"
#include "platform/pidfile.h"
#include "platform/proctitle.h"

namespace {

constexpr int64_t NS_PER_SEC = 1000 * 1000 * 1000;

// The state the fatal clean-up works on; set once the supervisor runs.
daemon_state* fatal_state = nullptr;

// Ends the process when a call of the event loop failed.
void check_loop(const char* failed) {
  if (failed != nullptr) report::err(1, "%s", failed);
}

int64_t monotonic_ns() {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) report::err(1, "clock_gettime");
  return static_cast<int64_t>(now.tv_sec) * NS_PER_SEC + now.tv_nsec;
}

// The child is gone.  What its pipe holds now is relayed; a process it left
// behind keeps the pipe, which stays watched until that one closes it too.
void child_ended(daemon_state* state) {
  state->child_pid = -1;
  state->run_state = RUN_NO_CHILD;
  choose_restart_delay(state);
  if (state->pipe_fd[0] >= 0) relay_ready_output(state->pipe_fd[0], state);
  state->pipe_fd[0] = -1;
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
      child_ended(state);
      return;
    }
  }
}

// SIGTERM: a running child is told and not restarted; the supervisor ends
// once it has gone.  With no child (in the restart delay, or while a
// left-over holds a pipe) it ends at once.
void stop_supervising(daemon_state* state) {
  state->stop_requested = true;
  state->restart_enabled = false;
  if (state->run_state == RUN_NO_CHILD) daemon_terminate(state);
  if (state->run_state != RUN_SUPERVISING) return;  // told already
  state->run_state = RUN_STOPPING;
  if (kill(state->child_pid, SIGTERM) != 0) report::warn("kill");
  if (state->stop_timeout_secs > 0)
    check_loop(event_loop_start_timer(&state->loop, state->stop_timeout_secs));
}

// The stop timeout has passed and the child is still there.
void kill_stopping_child(daemon_state* state) {
  if (state->run_state != RUN_STOPPING) return;
  if (kill(state->child_pid, SIGKILL) != 0) report::warn("kill");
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

// Waits for the child's end, at most `seconds` (0: however long it takes);
// true once it has ended.  SIGCHLD is blocked for the loop, so it waits for
// the signal directly.
bool wait_for_child(daemon_state* state, int seconds) {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  int64_t deadline = monotonic_ns() + seconds * NS_PER_SEC;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(state->child_pid, &status, seconds == 0 ? 0 : WNOHANG);
    if (pid == -1 && errno == EINTR) continue;
    if (pid == -1) report::warn("waitpid");
    if (pid != 0) return true;  // ended, or nothing left to wait for
    int64_t left = deadline - monotonic_ns();
    if (left <= 0) return false;
    timespec timeout{static_cast<time_t>(left / NS_PER_SEC), static_cast<long>(left % NS_PER_SEC)};
    if (sigtimedwait(&child_signal, nullptr, &timeout) == -1 && errno != EAGAIN && errno != EINTR)
      report::warn("sigtimedwait");
  }
}

// After a fatal report inside the loop: the child must not run on
// unsupervised, nor its pidfiles stay behind.  The read ends go first, so a
// child that writes on cannot block on a full pipe while it is waited for.
void end_after_fatal_error() {
  daemon_state* state = fatal_state;
  for (output_pipe& pipe : state->pipes) close_if_open(pipe.fd);
  state->pipe_fd[0] = -1;
  if (state->child_pid > 0) {
    if (kill(state->child_pid, SIGTERM) != 0) report::warn("kill");
    if (!wait_for_child(state, state->stop_timeout_secs)) {
      if (kill(state->child_pid, SIGKILL) != 0) report::warn("kill");
      wait_for_child(state, 0);
    }
  }
  remove_pidfiles(state);
}

// The child's side of the fork: the write end onto the streams of the mask,
// nothing else of the supervisor's, then the command.
[[noreturn]] void become_command(daemon_state* state) {
  // Its failures end this process only.
  report::set_fatal_cleanup(nullptr);
  event_loop_close(&state->loop);
  int write_end = state->pipe_fd[1];
  // The read ends first: one may sit on 1 or 2, where the write end goes.
  // Closed only: the loop's watches belong to the supervisor.
  close_if_open(state->pipe_fd[0]);
  for (output_pipe& pipe : state->pipes) close_if_open(pipe.fd);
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

}  // namespace

void open_event_loop(daemon_state* state) {
  check_loop(event_loop_open(&state->loop));
  sigset_t signals;
  sigemptyset(&signals);
  for (int signo : {SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&signals, signo);
  check_loop(event_loop_watch_signals(&state->loop, &signals));
}

void end_child_on_fatal_error(daemon_state* state) {
  fatal_state = state;
  report::set_fatal_cleanup(end_after_fatal_error);
}

void supervise(daemon_state* state) {
  end_child_on_fatal_error(state);
  for (;;) {
    start_child(state);
    daemon_eventloop(state);
    if (state->stop_requested) daemon_terminate(state);
    if (!state->restart_enabled) {
      wait_for_output_end(state);
      daemon_terminate(state);
    }
    // Should it fail, the old id stays until the next child writes its own.
    pidfile_truncate(state->child_pidfile_handle);
    DAEMON_ASSERT(state->pipe_fd[0] == -1 && state->pipe_fd[1] == -1);
    daemon_sleep(state);
    DAEMON_ASSERT(state->restart_enabled);
  }
}

void start_child(daemon_state* state) {
  state->run_state = RUN_SUPERVISING;
  oom_protect();
  // Close-on-exec: the command gets only the write end moved onto 1 and/or 2.
  if (pipe2(state->pipe_fd, O_CLOEXEC) == -1) report::err(1, "pipe");
  state->child_started_ns = monotonic_ns();
  state->child_pid = fork();
  if (state->child_pid == -1) {
    report::warn("fork");
    state->run_state = RUN_NO_CHILD;
    close_if_open(state->pipe_fd[0]);
    close_if_open(state->pipe_fd[1]);
    choose_restart_delay(state);
    return;
  }
  if (state->child_pid == 0) become_command(state);
  close_if_open(state->pipe_fd[1]);
  relay_add_pipe(state, state->pipe_fd[0]);
  setproctitle("%s[%d]", state->title, static_cast<int>(state->child_pid));
}

void daemon_eventloop(daemon_state* state) {
  while (state->run_state != RUN_NO_CHILD) {
    if (handle_next_event(state) == event_kind::timer) kill_stopping_child(state);
  }
}

void wait_for_output_end(daemon_state* state) {
  while (relay_open_pipes(state) > 0) handle_next_event(state);
}

void choose_restart_delay(daemon_state* state) {
  int base = state->restart_delay_secs;
  int most = std::max(base, state->restart_max_delay_secs);
  int previous = state->restart_delay_now;
  bool quick = monotonic_ns() - state->child_started_ns <= most * NS_PER_SEC;
  if (state->restart_max_delay_secs == 0 || previous == 0 || !quick) {
    state->restart_delay_now = base;
  } else {
    state->restart_delay_now = previous > most / 2 ? most : previous * 2;
  }
}

void daemon_sleep(daemon_state* state) {
  DAEMON_ASSERT(state->pipe_fd[0] == -1 && state->pipe_fd[1] == -1);
  int delay = state->restart_delay_now > 0 ? state->restart_delay_now : state->restart_delay_secs;
  check_loop(event_loop_start_timer(&state->loop, delay));
  while (handle_next_event(state) != event_kind::timer) {
  }
}

void reopen_output_file(daemon_state* state) {
  if (!state->reopen_on_sighup || state->output_file_fd < 0) return;
  int fd = open(state->output_file, OUTPUT_FILE_FLAGS, OUTPUT_FILE_MODE);
  close(state->output_file_fd);
  state->output_file_fd = fd;
}
