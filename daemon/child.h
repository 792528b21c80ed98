// Starting the command: the signal state it gets back, the child forked with
// its output pipe, and the process that becomes the command.
#pragma once

#include "daemon/start_report.h"
#include "daemon/state.h"

// Keeps the signal state we were started with for the command, then blocks
// the signals the supervisor's loop serves.
void save_startup_signals(startup_signals* startup);

// Ignores, in the supervisor, the signals it does not serve that would end
// it by their default action (SIGPIPE, SIGALRM, the real-time ones, ...);
// the command gets their old actions back.
void ignore_other_signals(startup_signals* startup);

// Sends `signo` to the running child, or with --stop-group to its process
// group; kill's result.
int signal_child(const daemon_state& state, int signo);

// Forks the child with a new output pipe, whose read end the relay takes.
// The first child is waited for until it has executed the command.  0; -1
// with errno when a later fork failed (reported; no child then); 1 when the
// first start failed: its pipe or fork, or the child could not execute the
// command (the report in *failure; the child has been reaped).
int start_child(daemon_state* state, start_report* failure);

// Becomes the command: child pidfile, user, environment, signal state, exec.
[[noreturn]] void daemon_exec(daemon_state* state);
