// Installing one file through a temporary file and one rename.
#pragma once

#include "install/settings.h"

// from_name: the source; to_name: the target, or the directory to install
// into with TARGET_IS_DIRECTORY, in which case directory_fd may be that
// directory, opened once for all its sources (-1: opened here).  Returns
// once installed (or left alone); fatal failures end the process.
void install_file(install_settings& state, const char* from_name, const char* to_name,
                  unsigned long file_flags_value, int call_flags, int directory_fd = -1);
