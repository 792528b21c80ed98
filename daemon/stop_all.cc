#include "daemon/stop_all.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "daemon/checked_clock.h"
#include "daemon/exit_status.h"
#include "platform/clock.h"
#include "platform/err.h"

namespace {

// How often a stop looks for the processes left.
constexpr int SCAN_INTERVAL_MS = 100;

// Passes at once at the start of a stop or a kill: enough for the forks that
// race with the signals, not spinning for ever against a process that forks
// without end (the next look or the SIGKILL takes the rest).
constexpr int MAX_PASSES = 20;

// Reads the processes below the supervisor into jobs.found.  A failure is
// reported once; nothing is found then.
int look_below(daemon_state* state) {
  job_sweep& jobs = state->jobs;
  if (list_descendants(getpid(), &jobs.found) == 0) return 0;
  if (!jobs.scan_failed) report::try_warn("/proc/%d/task", static_cast<int>(getpid()));
  jobs.scan_failed = true;
  jobs.found.clear();
  return -1;
}

bool same_process(const process_entry& first, const process_entry& second) {
  return first.pid == second.pid && first.started == second.started;
}

// Sends `signo` to one process.  The window between the look that found it
// and this kill is all that is left for its id to be taken by another
// process: it must have ended and been reaped by its parent (the
// supervisor's own children stay theirs until the supervisor reaps them).
void send(const process_entry& entry, int signo) {
  if (kill(entry.pid, signo) != 0 && errno != ESRCH)
    report::try_warn("kill %d", static_cast<int>(entry.pid));
}

// One pass: `signo` to each running process below the supervisor that the
// stop has not signalled yet, but not to the members of the command's
// group, which had it from one kill already.  With `older_only`, only to
// those started before the stop: one that was missed (it was being
// reparented while its old parent was read), not one of those the
// service started since.  The number found that were not signalled
// before; -1 when the look failed.
int signal_pass(daemon_state* state, int signo, bool older_only) {
  job_sweep& jobs = state->jobs;
  if (look_below(state) == -1) return -1;
  int fresh = 0;
  for (const process_entry& entry : jobs.found) {
    if (!process_lives(entry)) continue;
    auto sent = [&](const process_entry& other) { return same_process(entry, other); };
    if (std::any_of(jobs.sent.begin(), jobs.sent.end(), sent)) continue;
    jobs.sent.push_back(entry);
    ++fresh;
    bool older = entry.started <= jobs.began;
    if (entry.group != jobs.group && (older || !older_only)) send(entry, signo);
    // A stopped process acts on SIGTERM only once it runs again.
    if (signo == SIGTERM && entry.state == 'T') send(entry, SIGCONT);
  }
  return fresh;
}

// `signo` to the running command's group, then passes to the rest, until
// one finds none that was not signalled.
void signal_round(daemon_state* state, int signo) {
  job_sweep& jobs = state->jobs;
  jobs.sent.clear();
  // While the command is not reaped its id is its group's: no other
  // process can have it.
  bool child_runs = state->run != run_state::no_child && state->child.pid > 0;
  jobs.group = child_runs ? state->child.pid : 0;
  if (jobs.group > 0 && kill(-jobs.group, signo) != 0 && errno != ESRCH) report::try_warn("kill");
  for (int pass = 0; pass < MAX_PASSES; ++pass) {
    if (signal_pass(state, signo, false) <= 0) break;
  }
}

void start_scan_timer(daemon_state* state) {
  if (event_loop_start_timer_ms(&state->loop, SCAN_TIMER, SCAN_INTERVAL_MS) != 0)
    report::err(exit_status::failure, "%s", state->loop.failed_call);
}

// Whether any process is left below the supervisor, one that ended but is
// not reaped yet included; with killing on, each one found running gets
// SIGKILL.  An ended one counts: as it ended, its children were moved to
// the supervisor, perhaps after the walk had read the supervisor's own, so
// this walk may have missed them.  Its reaping brings the next look.
bool any_left(daemon_state* state) {
  job_sweep& jobs = state->jobs;
  if (look_below(state) == -1) return false;
  for (const process_entry& entry : jobs.found)
    if (jobs.killing && process_lives(entry)) send(entry, SIGKILL);
  return !jobs.found.empty();
}

// Reaps whatever has ended, without the loop.  The command's end is noted
// so that its id is never signalled as a group again.
void reap_all(daemon_state* state) {
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid == -1 && errno == EINTR) continue;
    if (pid <= 0) return;
    if (pid == state->child.pid) state->child.pid = -1;
  }
}

// Waits for SIGCHLD (blocked for the loop), at most until the next look.
void wait_a_little() {
  sigset_t child_signal;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  timespec timeout{0, SCAN_INTERVAL_MS * 1000000L};
  if (sigtimedwait(&child_signal, nullptr, &timeout) == -1 && errno != EAGAIN && errno != EINTR)
    report::warn("sigtimedwait");
}

}  // namespace

void stop_all_begin(daemon_state* state) {
  job_sweep& jobs = state->jobs;
  jobs.active = true;
  // Without the time every process found later is taken for an older one.
  if (process_clock_now(&jobs.began) != 0) jobs.began = ~0ULL;
  signal_round(state, SIGTERM);
  jobs.finished = !any_left(state);
  if (!jobs.finished) start_scan_timer(state);
}

void stop_all_kill(daemon_state* state) {
  job_sweep& jobs = state->jobs;
  if (!jobs.active || jobs.finished) return;
  jobs.killing = true;
  signal_round(state, SIGKILL);
}

void stop_all_look(daemon_state* state) {
  job_sweep& jobs = state->jobs;
  if (!jobs.active || jobs.finished) return;
  if (!jobs.killing) signal_pass(state, SIGTERM, true);
  jobs.finished = !any_left(state);
}

void stop_all_tick(daemon_state* state) {
  stop_all_look(state);
  if (state->jobs.active && !state->jobs.finished) start_scan_timer(state);
}

void stop_all_now(daemon_state* state) {
  job_sweep& jobs = state->jobs;
  // A stop under way goes on: what had SIGTERM does not get it twice.
  if (!jobs.active) {
    jobs.active = true;
    if (process_clock_now(&jobs.began) != 0) jobs.began = ~0ULL;
    signal_round(state, SIGTERM);
  }
  int seconds = state->options.stop_timeout_secs;
  int64_t deadline = monotonic_ns() + seconds * NS_PER_SEC;
  for (;;) {
    reap_all(state);
    if (!jobs.killing) signal_pass(state, SIGTERM, true);
    if (!any_left(state)) break;
    // Without a clock the time is taken as passed.
    int64_t now = monotonic_ns();
    if (seconds > 0 && !jobs.killing && (now == -1 || now >= deadline)) stop_all_kill(state);
    wait_a_little();
  }
  // One that ended between the reaping and the look.
  reap_all(state);
  jobs.finished = true;
}
