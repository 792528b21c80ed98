// The installer's command line, its checks and the dispatch of operands.
#pragma once

#include "install/settings.h"

[[noreturn]] void show_usage();

// The whole program: reads the options into state, resolves them and
// installs every operand.  Returns the exit status (0); fatal failures end
// the process.
int install_main(install_settings& state, int argc, char** argv);
