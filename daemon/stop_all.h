// A stop with --stop-group reaches every process below the supervisor: the
// command's group, what earlier runs left, and the processes that made a
// group or session of their own.  Found through /proc, again and again,
// until none is left; the supervisor, their subreaper, reaps them.
#pragma once

#include "daemon/state.h"

// The stop begins: SIGTERM to the running command's group, then to every
// other process below the supervisor, in passes at once until a pass finds
// none it has not signalled (a process forked while the first was read);
// stopped ones get SIGCONT, to act on it.  Each later look sends it to one
// that started before the stop and was missed (being reparented), but not
// to one started since: that is part of how the service ends.  Looks again
// at each SCAN_TIMER (stop_all_tick).
void stop_all_begin(daemon_state* state);

// The stop timeout has passed: SIGKILL to all that remain, and from now on
// to whatever each look finds.
void stop_all_kill(daemon_state* state);

// Looks for what is left, after the caller reaped what had ended, and
// signals what was missed: the stop is finished when no process below the supervisor runs any more.
// One that ended after the reaping is seen as ended: the caller reaps once more.
void stop_all_look(daemon_state* state);

// The SCAN_TIMER: looks, and starts the timer again while any is left.
void stop_all_tick(daemon_state* state);

// After a fatal failure, without the loop: the same stop, waited for here
// (SIGKILL after the stop timeout, counted from now), reaping as it goes.
void stop_all_now(daemon_state* state);
