// The installer's command line: its reading and its resolution.
#pragma once

#include "install/settings.h"

// Writes the usage text under the program's name and exits with
// STATUS_USAGE.
[[noreturn]] void show_usage();

// Applies the letters of one -l argument to state.link_flags, left to
// right; a letter that is no link type ends the process (STATUS_FAILURE).
void apply_link_letters(install_settings& state, const char* letters);

// Reads the options (short and long) into state, checks the options that
// cannot go together (-d with -s or -t, -t or -d with
// --no-target-directory, -D without -M), and applies DONTSTRIP; nothing is
// opened or resolved.  --help, --version, -Z and a bad option end the
// process.  Returns the index of the first operand in argv.
int read_options(install_settings& state, int argc, char** argv);

// What dispatch passes to every install_file call.
struct file_flag_request {
  unsigned long value = 0;
  int call_flags = 0;
};

// The -m text applied to state.mode (X sees a directory only with -d).
void apply_mode(install_settings& state);

// Checks the operand count (also for -t and --no-target-directory), chooses
// the strip program (--strip-program, STRIPBIN, strip), then resolves the digest, mode,
// group and owner (through -N's databases when given) and file flags, and
// opens the metadata log.
file_flag_request resolve_settings(install_settings& state, int operand_count);
