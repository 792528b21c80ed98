// The new file before it takes the target's place.  Where the file system
// allows it the file has no name at all (O_TMPFILE in the target's
// directory): it gets its contents, owner, group, mode and times while no
// one can see it, and a kill leaves nothing behind.  Then it gets the
// target's name at once: a link when the target does not exist, else a
// link under a temporary name and one rename over the target.  Elsewhere a
// named temporary file "INS@XXXXXX" beside the target is used.
#pragma once

#include "install/settings.h"

// The name beside target: everything after its last "/" becomes
// "INS@XXXXXX".  A name that would not fit is refused (ENAMETOOLONG, 71)
// rather than cut, since a cut name could put the file somewhere else.
void make_temp_template(const char* target, char* temp_path);

struct new_file {
  int fd = -1;
  bool unnamed = false;
  char path[PATH_BUFFER_SIZE] = "";  // its temporary name, while it has one
};

// Creates the new file for target, read and write, mode 0600.  A named one
// is recorded as pending work, so that a fatal report removes it.
void create_new_file(const char* target, new_file& file);

// What messages call the new file: its temporary name, or the target.
const char* new_file_name(const new_file& file, const char* target);

// Gives the new file the target's name.  target_existed tells what the
// target's examination found; a target that has appeared since is replaced
// all the same.
void publish_new_file(new_file& file, const char* target, bool target_existed);
