// The controlling terminal in the foreground with --stop-group.  The command
// leads a group of its own, which the terminal would treat as a background
// job (its first read would stop it), so the command's group is made the
// terminal's foreground group while it runs, as a shell does for a job: it
// reads the terminal, and the terminal's ^C reaches it.  The supervisor's
// group has the terminal again when the command ends.
#pragma once

#include <sys/types.h>

#include "daemon/state.h"

// Keeps the controlling terminal in state->terminal_fd (close-on-exec) when
// the options ask for it and the supervisor's group is in its foreground.
// The supervisor then ignores SIGTTOU, which would stop it while its group
// is in the background (the command gets the old action back).
void terminal_open(daemon_state* state);

// Makes `group` the terminal's foreground group: in the child before it
// executes the command and in the supervisor after the fork, whichever
// comes first.  0 (also without a terminal); -1 with errno.
int terminal_give(const daemon_state& state, pid_t group);

// Gives the terminal back to the supervisor's group, if another has it.
void terminal_take_back(daemon_state* state);

// The command was stopped by `signo`.  A stop from the terminal (Ctrl-Z,
// or a read or write of a background job) stops the supervisor too, its
// terminal taken back, so that the shell that started it sees its job
// stopped and has the terminal again.  Once continued (fg or bg), the
// supervisor continues the command's group, and gives it the terminal when
// it was put in the foreground itself.
void terminal_follow_stop(daemon_state* state, int signo);
