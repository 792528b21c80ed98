// The installer's command line, its checks and the dispatch of operands.
#pragma once

#include <string>
#include <string_view>

#include "install/settings.h"

// The usage text with name as the program's name.
std::string usage_text(std::string_view name);
// Writes the usage text under the program's name and exits with 64.
[[noreturn]] void show_usage();

// Applies the letters of one -l argument to state.link_flags, left to
// right; a letter that is no link type ends the process (status 1).
void apply_link_letters(install_settings& state, const char* letters);

// Reads the options into state, checks -d with -s, sets the mode and applies
// DONTSTRIP.  Returns the index of the first operand in argv.
int read_options(install_settings& state, int argc, char** argv);

// What dispatch passes to every install_file call.
struct file_flag_request {
  unsigned long value = 0;
  int call_flags = 0;
};

// Checks the operand count, then resolves the digest, group, owner and file
// flags and opens the metadata log.
file_flag_request resolve_settings(install_settings& state, int operand_count);

// Hands every operand to install_directory or install_file.
void dispatch_operands(install_settings& state, int operand_count, char** operands,
                       const file_flag_request& flags);

// The whole program: reads the options into state, resolves them and
// installs every operand.  Returns the exit status (0); fatal failures end
// the process.
int install_main(install_settings& state, int argc, char** argv);
