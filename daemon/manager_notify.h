// Telling the service manager how the service is: readiness once the first
// command runs, a status line at each start and restart delay, and the stop.
// systemd hears it on NOTIFY_SOCKET, s6 and others on the --ready-fd
// descriptor.  Nothing here ever waits for the manager.
#pragma once

#include "daemon/state.h"

// At the start, before anything else is opened: --ready-fd is checked (an
// open descriptor above 2, else the usage status) and made close-on-exec,
// and NOTIFY_SOCKET, when set, is opened and taken out of the environment
// (unless --keep-notify-socket), so that the command does not get it.  A
// socket name that cannot be used is reported and nothing is sent.  Only for
// a supervisor: without one the command gets the variable as it is.
void manager_notify_open(daemon_state* state);

// The command has been executed: the first time readiness (READY=1 with the
// supervisor's id, and the newline on --ready-fd, which is closed then), and
// at each start the status line with its process id.
void manager_notify_started(daemon_state* state);

// The restart delay of `delay_secs` begins: why the last start ended, and
// the count of restarts.
void manager_notify_restarting(daemon_state* state, int delay_secs);

// A stop was asked for.
void manager_notify_stopping(daemon_state* state);
