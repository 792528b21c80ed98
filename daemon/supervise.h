// Supervision: the event loop that relays, forwards and reaps, the delay
// before a restart, the reopen of the output file on SIGHUP, and the end.
#pragma once

#include <cstdint>

#include "daemon/state.h"

// Opens the loop of `state`, watching the served signals.
void open_event_loop(daemon_state* state);

// From now on a fatal report ends the child of `state` first (SIGTERM, and
// SIGKILL after the stop timeout if one is set) and removes its pidfiles.
void end_child_on_fatal_error(daemon_state* state);

// Starts the child, and for ever again after the delay while restarts are
// asked for; the supervisor ends in daemon_terminate.  The fatal clean-up
// (end_child_on_fatal_error) is the caller's to set.
[[noreturn]] void supervise(daemon_state* state);

// Handles events until the child has ended.  What its pipe held then is
// relayed; a process it left behind may still write there.
void daemon_eventloop(daemon_state* state);

// Handles events until no process holds a pipe of the relay any more.
void wait_for_output_end(daemon_state* state);

// The delay before the next start, when the child has ended after running
// `ran_ns`: -R's value, doubled after each end within --restart-max-delay's
// seconds of the start (up to that maximum), and -R's again after a longer
// run.
void choose_restart_delay(const daemon_options& options, restart_policy* restart, int64_t ran_ns);

// SIGHUP with -H: the output file under its path again.  When that fails
// the failure is reported and the file in use stays, until the next SIGHUP.
void reopen_output_file(const daemon_options& options, relay_state& relay);

// Releases everything, removes both pidfiles and exits with `status`.
[[noreturn]] void daemon_terminate(daemon_state* state, int status);
