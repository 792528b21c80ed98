// Work that a fatal report must undo before the process ends.  The step
// that starts such work records it here and takes it off once it is done
// with, so the failure paths need no clean-up ladders of their own.
#pragma once

struct strip_workspace;
struct unprotected_target;

struct pending_work {
  const char* file_to_remove = nullptr;  // a new file that is not (yet) in place
  strip_workspace* workspace = nullptr;  // removed with all it holds
  unprotected_target* target = nullptr;  // gets its protection flags back
};

// The process's one record; the first use registers its clean-up with the
// reporting functions.
pending_work& pending();
