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

#include "install/failure.h"
#include "install/new_file.h"

// What strip_binary found.
enum class strip_result {
  stripped,
  source_refused,  // the program failed on the source given: copy instead
  nothing_to_strip,  // it succeeded on the source given and wrote nothing: copy
  failed,          // kept in the failure record
};

// Runs the strip program stripbin on the file in file's strip directory:
// from source_path into it, or, with source_path nullptr, in place.  Only
// a program that failed on a source given is source_refused, and one that
// succeeded on it without leaving an output (GNU's `--strip-program=true`)
// nothing_to_strip; every other failure is recorded.  The program leads a
// process group of its own; while it runs, its id is in file, so that the
// clean-up of a termination signal ends the group, the jobs it started
// too.
strip_result strip_binary(new_file& file, const char* stripbin, const char* source_path,
                          job_failure& failure);

// Opens the stripped result and makes sure it is a regular file of this
// user with no other name: the descriptor, or -1 with the failure
// recorded, naming to_name.
int open_stripped_file(const new_file& file, const char* to_name, job_failure& failure);
