// Installing one file through a temporary file and one rename.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "install/settings.h"
#include "install/target.h"

// from_name: the source; examined, when given, its status as the caller
// has just found it, a regular file.  Returns once installed (or left
// alone); fatal failures end the process.
void install_file(const install_settings& state, const char* from_name,
                  const install_target& target, const struct stat* examined = nullptr);

// Each of count sources into directory, in their order: as install_file
// would one after another, with the files filled ahead on worker threads
// where there are several (see fill_ahead.h).  directory_fd as for
// install_file.  The first failure ends the run where it would end one
// file at a time: the files before it installed, none after it.
void install_files(const install_settings& state, char** sources, std::size_t count,
                   const char* directory, int directory_fd = -1);
