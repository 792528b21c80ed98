// The new contents before they take the target's place: a temporary file
// "INS@XXXXXX" beside the target, filled by copying the source.
#pragma once

#include <sys/types.h>

#include "install/settings.h"

// The name beside target: everything after its last "/" becomes
// "INS@XXXXXX".  A name that would not fit is refused (ENAMETOOLONG, 71)
// rather than cut, since a cut name could put the file somewhere else.
void make_temp_template(const char* target, char* temp_path);

struct new_file {
  char path[PATH_BUFFER_SIZE] = "";
  int fd = -1;
};

// Creates the temporary file beside target (read and write, 0600) and
// records it as pending work, so that a fatal report removes it.
void create_temp_file(const char* target, new_file& file);

// Copies all of from_fd into to_fd (to_path names it in messages), flushes
// it for -S, and with digest_text leaves there the digest of the bytes
// written.  source_size is what the short-write message reports.
void copy_contents(const install_settings& state, int from_fd, const char* from_name, int to_fd,
                   const char* to_path, off_t source_size, char** digest_text);
