// The directory a path's last component lives in, held open: names in it
// are then found through the descriptor, whatever the working directory
// becomes and whatever is renamed above it.
#pragma once

// Opens the directory of `path` (".", for a path without a slash) with
// O_PATH | O_DIRECTORY | O_CLOEXEC and points *name at the last component,
// inside `path`.  The descriptor, or -1 with errno: ENOENT for an empty
// path, EISDIR for one that ends in a slash (it names no file in a
// directory), ENAMETOOLONG, or open's.
int open_parent_directory(const char* path, const char** name);
