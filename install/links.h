// -l: hard and symbolic links in place of copies.
#pragma once

#include <sys/stat.h>

#include "install/settings.h"

// Makes to_name a link to from_name and logs it; target_status is the
// target's lstat record, or nullptr when it does not exist.  Fatal failures
// end the process.
void create_link(install_settings& state, const char* from_name, const char* to_name,
                 const struct stat* target_status);

// 0 once to_name names from_name's file, -1 with errno when link or rename
// failed.
int hard_link_atomically(install_settings& state, const char* from_name, const char* to_name,
                         const struct stat* target_status);
void symlink_atomically(install_settings& state, const char* link_text, const char* to_name,
                        const struct stat* target_status);

// The relative link text leading from the directory of resolved_link_path to
// resolved_source (both absolute, resolved), written into result, which
// holds PATH_BUFFER_SIZE bytes.  Returns result.
char* relative_link_text(const char* resolved_source, const char* resolved_link_path, char* result);
