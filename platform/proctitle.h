// Process titles shown by ps and /proc/PID/cmdline.
//
// The title is written over the process's original argument and environment
// strings.  proctitle_init must therefore run first thing in main: it moves
// those strings to memory of their own and points argv, environ and the C
// library's program names at the copies, so every later use of them stays
// valid after the old area has been overwritten.
#pragma once

void proctitle_init(int argc, char** argv);

// Sets the title to "PROGRAM: " and the formatted text, cut to the space of
// the original strings.  Does nothing before proctitle_init.
void setproctitle(const char* format, ...) __attribute__((format(printf, 1, 2)));
