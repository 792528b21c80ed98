// The program from its start to detaching, and the two ways a process of it
// ends: as the command, or released with its pidfiles removed.
#pragma once

#include "daemon/state.h"

// The whole program after the process title was prepared.
int daemon_main(int argc, char** argv);

// Becomes the command: child pidfile, user, environment, signal state, exec.
[[noreturn]] void daemon_exec(daemon_state* state);

// Releases everything, removes both pidfiles and exits with status 1.
[[noreturn]] void daemon_terminate(daemon_state* state);

// Removes both pidfiles, where they were taken.
void remove_pidfiles(daemon_state* state);
