// The installer's command line: its reading and its resolution into the
// settings.
#pragma once

#include <sys/types.h>

#include <vector>

#include "install/settings.h"

// The options that act at their occurrence, in command-line order: -l's
// letters, -m's text, -N's databases.  The first to fail ends the run
// with its own message and status, so -N nodb -l x ends with the
// databases' failure.
enum class immediate_kind { link_letters, mode, databases };

struct immediate_option {
  immediate_kind kind;
  const char* text;  // the option's value, in the command line
};

// What the command line said: its texts and switches as read, nothing
// looked up, parsed or opened yet.
struct install_command_line {
  const char* backup_suffix = ".old";
  bool suffix_given = false;  // -B: also existing's simple backups take it
  bool do_backup = false;
  backup_naming backup_names = backup_naming::suffix;  // the last --backup word's
  bool no_backups = false;  // --backup=none: no backup, whatever else asks for one
  bool do_compare = false;
  const char* database_dir = nullptr;  // the last -N
  const char* dest_dir = nullptr;
  bool dir_mode = false;
  char* file_flags_text = nullptr;
  const char* group_name = nullptr;
  const char* digest_name = nullptr;
  const char* log_path = nullptr;
  const char* mode_text = nullptr;  // the last -m, applied once the options are resolved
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
  unsigned workers = 0;                     // --workers; 0: not given
  std::vector<immediate_option> immediate;  // every -l, -m and -N, in order
};

// Writes the usage text under the program's name and exits with
// STATUS_USAGE.
[[noreturn]] void show_usage();

// link_flags with the letters of one -l argument applied, left to right; a
// letter that is no link type ends the process (STATUS_FAILURE).
int apply_link_letters(int link_flags, const char* letters);

// Reads the options (short and long) into command_line, checks the options
// that cannot go together (-d with -s or -t, -t or -d with
// --no-target-directory, -D without -M), and applies DONTSTRIP; nothing is
// opened, parsed or resolved, -l, -m and -N only recorded in their order.
// --help, --version, -Z and a bad option or option word end the process.
// Returns the index of the first operand in argv.
int read_options(install_command_line& command_line, int argc, char** argv);

// The mode: the -m text applied to an empty base (X sees a directory only
// with -d), or 0755 without one.
mode_t resolve_mode(const install_command_line& command_line);

// Applies -l, -m and -N in their order (each -N opens its databases, the
// last one's answer), then checks the operand count (also for -t and
// --no-target-directory), chooses
// the strip program (--strip-program, STRIPBIN, strip), then resolves the digest, mode,
// group and owner (through -N's databases when given) and file flags, and
// opens the metadata log.
install_settings resolve_settings(const install_command_line& command_line, int operand_count);
