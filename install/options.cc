// Placeholder until implemented.
#include "install/options.h"
#include <cstdlib>
void show_usage() { std::exit(64); }
int install_main(install_settings&, int, char**) { return 0; }
