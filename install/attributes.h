// Owner, group, mode and file flags of an installed (or kept) file.
#pragma once

#include <sys/stat.h>

#include "install/settings.h"

// Applies them through working_fd, the file installed as to_name (or the
// kept target, which a failure never removes); installed receives its
// status.  from_fd is the source, or -1 when there is none to take flags
// from.  Fatal failures end the process.
void apply_attributes(const install_settings& state, int working_fd, const char* to_name,
                      bool target_kept, int from_fd, unsigned long file_flags_value, int call_flags,
                      struct stat& installed);
