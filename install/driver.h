// The installer's flow: the command line read and resolved, then every
// operand handed to the step it asks for.
#pragma once

#include "install/options.h"
#include "install/settings.h"

// The installer's state: the command line as read, and the settings
// resolved from it, which the steps then only read.
struct install_state {
  install_command_line command_line;
  install_settings settings;
};

// The whole program: reads the options into state, resolves them and
// installs every operand.  Returns the exit status (0); fatal failures end
// the process.
int install_main(install_state& state, int argc, char** argv);
