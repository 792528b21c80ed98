// Placeholder until implemented.
#include "install/directory.h"
#include "platform/err.h"
void install_directory(install_settings&, const char*) { errx(64, "-d is not available yet"); }
