// The strip step: STRIPBIN (or "strip") run on the new file.
//
// The strip program works on a path, and a path in the target's directory
// could be swapped by anyone else who may write there: for a link to some
// other file (whose mode the program would then set), a FIFO, or a file of
// theirs that would receive the target's owner and mode.  So the program
// works in a directory only this process may enter, made beside the target
// (the final rename stays on one file system), and reaches it through this
// process's descriptor of it, which no rename of the directory redirects.
#pragma once

#include <sys/types.h>

#include "install/settings.h"

struct strip_workspace {
  char path[PATH_BUFFER_SIZE] = "";  // the directory, "INS@XXXXXX" beside the target
  int fd = -1;                       // the directory
  dev_t dev = 0;
  ino_t ino = 0;
  const char* file_name = nullptr;           // the new file's name in it: the target's
  char file_path[PATH_BUFFER_SIZE] = "";     // path and name, for messages
  char program_path[PATH_BUFFER_SIZE] = "";  // what the strip program is given
};

// Makes the directory beside to_name and records it as pending work, so
// that a fatal report removes it.
void open_strip_workspace(const char* to_name, strip_workspace& workspace);
// An empty new file in the workspace, read and write, mode 0600.
int create_workspace_file(const strip_workspace& workspace);
// Removes everything the workspace holds (what a failed strip program left).
void clear_strip_workspace(const strip_workspace& workspace);
// Removes the workspace with all it holds; once only.
void remove_strip_workspace(strip_workspace& workspace);

// Runs the strip program on the workspace's file: from source_path into it,
// or, with source_path nullptr, in place.  True when the program succeeded;
// false only when a source was given and the program failed.  Every other
// failure ends the process.
bool strip_binary(const strip_workspace& workspace, const char* source_path);

// Opens the stripped result and makes sure it is a regular file of this
// user with no other name: anything else ends the process, naming to_name.
int open_stripped_file(const strip_workspace& workspace, const char* to_name);
