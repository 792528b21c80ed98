#include "daemon/supervise.h"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "daemon/assert.h"
#include "daemon/checked_clock.h"
#include "daemon/child.h"
#include "daemon/exit_status.h"
#include "daemon/manager_notify.h"
#include "daemon/output_file.h"
#include "daemon/relay.h"
#include "daemon/start_report.h"
#include "daemon/stdout_link.h"
#include "daemon/stop_all.h"
#include "daemon/syslog_link.h"
#include "daemon/terminal.h"
#include "platform/clock.h"
#include "platform/err.h"
#include "platform/pidfile.h"

namespace {

// The state the fatal clean-up works on; set once the supervisor runs.  A
// file-scope pointer because the report's clean-up takes no argument.
daemon_state* fatal_state = nullptr;

// The status of an orderly end, as a manager reads it: a stop it asked for
// is a success, whatever the stop cost the command, unless it could not
// look for the service's jobs (/proc), which may then outlive it; a command
// that ended by itself leaves its own status (128 + signal for a signal).
int end_status(const daemon_state& state) {
  if (state.stop_requested && state.jobs.scan_failed) return exit_status::failure;
  return state.stop_requested ? exit_status::success : state.child.last_status;
}

// Ends the process when a call of the event loop failed.
void check_loop(int result, const event_loop& loop) {
  if (result != 0) report::err(exit_status::failure, "%s", loop.failed_call);
}

void remove_pidfiles(pidfile_handles* pidfiles) {
  pidfile_remove(pidfiles->child);
  pidfiles->child = nullptr;
  pidfile_remove(pidfiles->supervisor);
  pidfiles->supervisor = nullptr;
}

// The child is gone.  What its pipe holds now is relayed; a process it left
// behind keeps the pipe, which stays watched until that one closes it too.
void child_ended(daemon_state* state) {
  state->child.pid = -1;
  state->run = run_state::no_child;
  terminal_take_back(state);
  choose_restart_delay(state->options, &state->restart,
                       checked_monotonic_ns() - state->child.started_ns);
  if (state->child.output != nullptr)
    relay_ready_output(state->relay, state->options, state->loop, state->child.output);
  state->child.output = nullptr;
}

// Reaps every child that has ended: the supervisor's own, and the
// processes orphaned inside the service, which come to it as their
// subreaper (they are never taken for the child).
void reap_child(daemon_state* state) {
  // With the terminal given to the command, a stop of the command too.
  int flags = state->terminal_fd >= 0 ? WNOHANG | WUNTRACED : WNOHANG;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, flags);
    if (pid == 0) return;
    if (pid < 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) report::try_warn("waitpid");
      return;
    }
    if (WIFSTOPPED(status)) {
      if (pid == state->child.pid) terminal_follow_stop(state, WSTOPSIG(status));
      continue;
    }
    if (pid == state->child.pid && state->child.pid > 0) {
      state->child.last_signal = WIFEXITED(status) ? 0 : WTERMSIG(status);
      state->child.last_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      child_ended(state);
    }
  }
}

void wait_for_every_job(daemon_state* state);
void relay_after_stop(daemon_state* state);

// With --stop-group a stop reaches every process below the supervisor, and
// lasts until none is left.  With no child the supervisor waits for them
// here and ends; else the supervision loop waits for the child first.
void stop_every_job(daemon_state* state) {
  bool child_runs = state->run != run_state::no_child;
  if (child_runs) state->run = run_state::stopping;
  stop_all_begin(state);
  if (state->options.stop_timeout_secs > 0) {
    check_loop(event_loop_start_timer(&state->loop, STOP_TIMER, state->options.stop_timeout_secs),
               state->loop);
  }
  if (child_runs) return;
  wait_for_every_job(state);
  // The jobs' last lines, as after a stop of a running command.
  relay_after_stop(state);
  daemon_terminate(state, end_status(*state));
}

// SIGTERM, SIGINT or SIGQUIT: a running child is sent SIGTERM and not
// restarted; the supervisor ends once it has gone.  With no child (in the restart delay, or while a
// left-over holds a pipe) it ends at once.  With --stop-group, see stop_every_job.
void stop_supervising(daemon_state* state) {
  // Told already: the stop goes on, also while it waits for the group.
  if (state->stop_requested) return;
  state->stop_requested = true;
  state->restart.enabled = false;
  manager_notify_stopping(state);
  if (state->options.stop_group) return stop_every_job(state);
  if (state->run == run_state::no_child) daemon_terminate(state, end_status(*state));
  state->run = run_state::stopping;
  if (signal_child(*state, SIGTERM) != 0) report::try_warn("kill");
  if (state->options.stop_timeout_secs > 0) {
    check_loop(event_loop_start_timer(&state->loop, STOP_TIMER, state->options.stop_timeout_secs),
               state->loop);
  }
}

// The stop timeout has passed and the child is still there (with
// --stop-group: anything below the supervisor).
void kill_stopping_child(daemon_state* state) {
  if (state->jobs.active) return stop_all_kill(state);
  if (state->run != run_state::stopping) return;
  if (signal_child(*state, SIGKILL) != 0) report::try_warn("kill");
}

// SIGUSR1 and SIGUSR2, which services use to reopen or reload, go on to a
// running child; in the restart delay they are dropped.
void forward_signal(const daemon_state& state, int signo) {
  if (state.run == run_state::no_child) return;
  if (signal_child(state, signo) != 0) report::try_warn("kill");
}

void handle_signal(daemon_state* state, int signo) {
  switch (signo) {
    case SIGHUP:
      reopen_output_file(state->options, state->relay);
      // What a FIFO kept goes to the one opened now.
      relay_output_ready(state->relay, state->options, state->loop, &state->relay.file.writer);
      break;
    case SIGTERM:
    case SIGINT:
    case SIGQUIT:
      stop_supervising(state);
      break;
    case SIGUSR1:
    case SIGUSR2:
      forward_signal(*state, signo);
      break;
    case SIGCHLD:
      reap_child(state);
      // Reaped first: what has ended is not taken for left.
      stop_all_look(state);
      break;
  }
}

// Waits for one event and acts on it: the supervision loop and the restart
// delay both come here.  The stop timer is acted on here; the restart timer
// is the caller's.
loop_event handle_next_event(daemon_state* state) {
  loop_event event;
  check_loop(event_loop_wait(&state->loop, &event), state->loop);
  relay_state& relay = state->relay;
  if (event.kind == event_kind::readable)
    relay_ready_output(relay, state->options, state->loop, static_cast<output_pipe*>(event.data));
  if (event.kind == event_kind::writable)
    relay_output_ready(relay, state->options, state->loop, event.data);
  if (event.kind == event_kind::signal) handle_signal(state, event.signo);
  if (event.kind == event_kind::timer && event.timer == STOP_TIMER) kill_stopping_child(state);
  if (event.kind == event_kind::timer && event.timer == STALL_TIMER)
    relay_stall_passed(relay, state->options, state->loop);
  if (event.kind == event_kind::timer && event.timer == SCAN_TIMER) {
    reap_child(state);
    stop_all_tick(state);
  }
  return event;
}

// Waits for the child's end, at most `seconds` (0: however long it takes);
// true once it has ended.  SIGCHLD is blocked for the loop, so it waits for
// the signal directly.
bool wait_for_child(pid_t child, int seconds) {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  int64_t deadline = checked_monotonic_ns() + seconds * NS_PER_SEC;
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(child, &status, seconds == 0 ? 0 : WNOHANG);
    if (pid == -1 && errno == EINTR) continue;
    if (pid == -1) report::warn("waitpid");
    if (pid != 0) return true;  // ended, or nothing left to wait for
    int64_t left = deadline - checked_monotonic_ns();
    if (left <= 0) return false;
    timespec timeout{static_cast<time_t>(left / NS_PER_SEC), static_cast<long>(left % NS_PER_SEC)};
    if (sigtimedwait(&child_signal, nullptr, &timeout) == -1 && errno != EAGAIN && errno != EINTR)
      report::warn("sigtimedwait");
  }
}

// After a fatal report inside the loop: the child must not run on
// unsupervised, nor its pidfiles stay behind.  The read ends go first, so a
// child that writes on cannot block on a full pipe while it is waited for.
void end_after_fatal_error(int) {
  daemon_state* state = fatal_state;
  for (output_pipe& pipe : state->relay.pipes) close_if_open(pipe.fd);
  state->child.output = nullptr;
  pid_t child = state->child.pid;
  if (state->options.stop_group) {
    stop_all_now(state);
  } else if (child > 0) {
    if (signal_child(*state, SIGTERM) != 0) report::warn("kill");
    if (!wait_for_child(child, state->options.stop_timeout_secs)) {
      if (signal_child(*state, SIGKILL) != 0) report::warn("kill");
      wait_for_child(child, 0);
    }
  }
  terminal_take_back(state);
  remove_pidfiles(&state->pidfiles);
}

// With --stop-group the stop ends once no process below the supervisor is
// left (after the stop timeout's SIGKILL, once those killed have ended),
// each one reaped.
void wait_for_every_job(daemon_state* state) {
  while (!state->jobs.finished) handle_next_event(state);
  // One that ended between the last reaping and the look was seen as ended
  // already, and is reaped now.
  reap_child(state);
}

// After a stop the relay goes on, so that the last lines of the service's
// jobs arrive: until its pipes are closed and the outputs took all, or the
// stop timeout (1 s without one) has passed.  What is left then is lost.
void relay_after_stop(daemon_state* state) {
  int seconds = state->options.stop_timeout_secs > 0 ? state->options.stop_timeout_secs : 1;
  check_loop(event_loop_start_timer(&state->loop, STOP_TIMER, seconds), state->loop);
  while (relay_open_pipes(state->relay) > 0 || relay_outputs_hold(state->relay)) {
    loop_event event = handle_next_event(state);
    if (event.kind == event_kind::timer && event.timer == STOP_TIMER) return;
  }
}

// The restart delay: handles events until it has passed.
void daemon_sleep(daemon_state* state) {
  DAEMON_ASSERT(state->child.output == nullptr && state->child.write_end == -1);
  int delay = state->restart.next_delay_secs > 0 ? state->restart.next_delay_secs
                                                 : state->options.restart_delay_secs;
  check_loop(event_loop_start_timer(&state->loop, RESTART_TIMER, delay), state->loop);
  manager_notify_restarting(state, delay);
  for (;;) {
    loop_event event = handle_next_event(state);
    if (event.kind == event_kind::timer && event.timer == RESTART_TIMER) return;
  }
}

// The first start cannot work: whoever waits for it is told, and the
// supervisor ends with the report's status instead of restarting a command
// that can never run.
[[noreturn]] void first_start_failed(daemon_state* state, const start_report& failure) {
  // Gone before the starting process hears of it, which may look at once.
  remove_pidfiles(&state->pidfiles);
  report_failed_start(state->ready_fd, failure.status, failure.text);
  daemon_terminate(state, failure.status);
}

// The start is done: the starting process may exit 0.
void report_ready(daemon_state* state) {
  if (state->ready_fd < 0) return;
  if (send_start_report(state->ready_fd, exit_status::success, "") != 0) report::warn("write");
  close_if_open(state->ready_fd);
}

}  // namespace

void open_event_loop(daemon_state* state) {
  // Processes orphaned inside the service come to the supervisor, which
  // reaps them: no zombies as the first process of a container.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1L, 0L, 0L, 0L) != 0)
    report::err(exit_status::failure, "prctl");
  check_loop(event_loop_open(&state->loop), state->loop);
  sigset_t signals;
  sigemptyset(&signals);
  for (int signo : SERVED_SIGNALS) sigaddset(&signals, signo);
  check_loop(event_loop_watch_signals(&state->loop, &signals), state->loop);
}

void end_child_on_fatal_error(daemon_state* state) {
  fatal_state = state;
  report::set_fatal_cleanup(end_after_fatal_error);
}

void supervise(daemon_state* state) {
  state->restart.enabled = state->options.restart;
  for (;;) {
    start_report failure;
    int started = start_child(state, &failure);
    if (started == 1) first_start_failed(state, failure);
    if (started == 0) {
      report_ready(state);
      manager_notify_started(state);
      daemon_eventloop(state);
      if (state->stop_requested && state->options.stop_group) wait_for_every_job(state);
      if (state->stop_requested) relay_after_stop(state);
    } else {
      choose_restart_delay(state->options, &state->restart, 0);
    }
    if (state->stop_requested) daemon_terminate(state, end_status(*state));
    if (!state->restart.enabled) {
      wait_for_output_end(state);
      daemon_terminate(state, end_status(*state));
    }
    // Should it fail, the old id stays until the next child writes its own.
    pidfile_truncate(state->pidfiles.child);
    daemon_sleep(state);
    DAEMON_ASSERT(state->restart.enabled);
    ++state->restart.restarts;
  }
}

void daemon_eventloop(daemon_state* state) {
  while (state->run != run_state::no_child) handle_next_event(state);
}

void wait_for_output_end(daemon_state* state) {
  while (relay_open_pipes(state->relay) > 0 || relay_outputs_hold(state->relay))
    handle_next_event(state);
}

void choose_restart_delay(const daemon_options& options, restart_policy* restart, int64_t ran_ns) {
  int base = options.restart_delay_secs;
  int most = std::max(base, options.restart_max_delay_secs);
  int previous = restart->next_delay_secs;
  bool quick = ran_ns <= most * NS_PER_SEC;
  if (options.restart_max_delay_secs == 0 || previous == 0 || !quick) {
    restart->next_delay_secs = base;
  } else {
    restart->next_delay_secs = previous > most / 2 ? most : previous * 2;
  }
}

void reopen_output_file(const daemon_options& options, relay_state& relay) {
  output_file_reopen(relay, options);
}

void daemon_terminate(daemon_state* state, int status) {
  DAEMON_ASSERT(state != nullptr);
  // What each pipe holds now, and its unfinished line, whoever still has it
  // open for writing.
  relay_release_all(state->relay, state->options, state->loop);
  event_loop_close(&state->loop);
  output_file_final(state->relay, state->options);
  output_file_close(state->relay);
  close_if_open(state->child.write_end);
  syslog_close(&state->relay.syslog);
  stdout_close(&state->relay.out);
  close_if_open(state->ready_fd);
  terminal_take_back(state);
  close_if_open(state->terminal_fd);
  remove_pidfiles(&state->pidfiles);
  std::exit(status);
}
