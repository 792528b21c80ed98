// -d: directory paths with owner, group and mode.
#pragma once

#include "install/settings.h"

void install_directory(const install_settings& state, const char* path);
