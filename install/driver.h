// The installer's flow: the command line read and resolved, then every
// operand handed to the step it asks for.
#pragma once

#include "install/settings.h"

// The whole program: reads the options into state, resolves them and
// installs every operand.  Returns the exit status (0); fatal failures end
// the process.
int install_main(install_settings& state, int argc, char** argv);
