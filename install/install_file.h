// Installing one file through a temporary file and one rename.
#pragma once

#include <cstddef>

#include "install/settings.h"

// from_name: the source; to_name: the target, or the directory to install
// into with TARGET_IS_DIRECTORY, in which case directory_fd may be that
// directory, opened once for all its sources (-1: opened here).  Returns
// once installed (or left alone); fatal failures end the process.
void install_file(install_settings& state, const char* from_name, const char* to_name,
                  unsigned long file_flags_value, int call_flags, int directory_fd = -1);

// Each of count sources into directory (call_flags has TARGET_IS_DIRECTORY),
// in their order: as install_file would one after another, with the files
// prepared ahead on worker threads where there are several (see
// prepare_ahead.h).  directory_fd as for install_file.  The first failure
// ends the run where it would end one file at a time: the files before it
// installed, none after it.
void install_files(install_settings& state, char** sources, std::size_t count,
                   const char* directory, unsigned long file_flags_value, int call_flags,
                   int directory_fd = -1);
