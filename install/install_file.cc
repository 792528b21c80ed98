// Placeholder until implemented.
#include "install/install_file.h"
void install_file(install_settings&, const char*, const char*, unsigned long, int) {}
