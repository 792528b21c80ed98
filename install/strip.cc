// Placeholder until implemented.
#include "install/strip.h"
bool strip_binary(install_settings&, const char*, int, const char*, char**) { return false; }
