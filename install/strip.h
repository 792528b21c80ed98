// The strip step: the strip program run on the new file.
//
// The strip program works on a path, and a path in the target's directory
// could be swapped by anyone else who may write there: for a link to some
// other file (whose mode the program would then set), a FIFO, or a file of
// theirs that would receive the target's owner and mode.  So the program
// works in a directory only this process may enter (the new file's strip
// directory form, made beside the target so the final rename stays on one
// file system), and reaches it through this process's descriptor of it,
// which no rename of the directory redirects.
#pragma once

#include "install/publish.h"

// Runs the strip program stripbin on the file in file's strip directory:
// from source_path into it, or, with source_path nullptr, in place.  True when
// the program succeeded; false only when a source was given and the program
// failed.  Every other failure ends the process.  While it runs, its id is
// in file, for the clean-up of a termination signal.
bool strip_binary(new_file& file, const char* stripbin, const char* source_path);

// Opens the stripped result and makes sure it is a regular file of this
// user with no other name: anything else ends the process, naming to_name.
int open_stripped_file(const new_file& file, const char* to_name);
