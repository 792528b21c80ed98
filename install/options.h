// The installer's command line: its reading and its resolution into the
// settings.
#pragma once

#include <sys/types.h>

#include "install/settings.h"

// What the command line said: its texts and switches as read, nothing
// looked up, parsed or opened yet.
struct install_command_line {
  const char* backup_suffix = ".old";
  bool suffix_given = false;  // -B: also existing's simple backups take it
  bool do_backup = false;
  backup_naming backup_names = backup_naming::suffix;  // the last --backup word's
  bool no_backups = false;  // --backup=none: no backup, whatever else asks for one
  bool do_compare = false;
  const char* database_dir = nullptr;  // -N
  const char* dest_dir = nullptr;
  bool dir_mode = false;
  char* file_flags_text = nullptr;
  const char* group_name = nullptr;
  const char* digest_name = nullptr;
  int link_flags = 0;
  const char* log_path = nullptr;
  const char* mode_text = nullptr;  // the last -m, applied once the options are read
  bool mode_given = false;
  const char* owner_name = nullptr;
  bool preserve_times = false;
  bool safe_copy = false;
  bool do_strip = false;
  const char* strip_program = nullptr;  // --strip-program
  const char* tags = nullptr;
  const char* target_directory = nullptr;  // -t: every operand is a source
  bool no_target_directory = false;        // the last operand is the file to make
  bool unprivileged = false;
  bool verbose = false;
  unsigned workers = 0;  // --workers; 0: not given
};

// Writes the usage text under the program's name and exits with
// STATUS_USAGE.
[[noreturn]] void show_usage();

// Applies the letters of one -l argument to command_line.link_flags, left
// to right; a letter that is no link type ends the process (STATUS_FAILURE).
void apply_link_letters(install_command_line& command_line, const char* letters);

// Reads the options (short and long) into command_line, checks the options
// that cannot go together (-d with -s or -t, -t or -d with
// --no-target-directory, -D without -M), and applies DONTSTRIP; nothing is
// opened or resolved.  --help, --version, -Z and a bad option end the
// process.  Returns the index of the first operand in argv.
int read_options(install_command_line& command_line, int argc, char** argv);

// The mode: the -m text applied to an empty base (X sees a directory only
// with -d), or 0755 without one.
mode_t resolve_mode(const install_command_line& command_line);

// Checks the operand count (also for -t and --no-target-directory), chooses
// the strip program (--strip-program, STRIPBIN, strip), then resolves the digest, mode,
// group and owner (through -N's databases when given) and file flags, and
// opens the metadata log.
install_settings resolve_settings(const install_command_line& command_line, int operand_count);
