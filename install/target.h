// The existing target once it has been examined: opened again only when the
// name still leads to that same file, and its protection flags taken off
// and put back through that descriptor.  In a directory others can write,
// the name may meanwhile lead to some other file, which must not be read,
// changed or waited on.
#pragma once

#include <sys/stat.h>

// Opens name read-only without following a symbolic link, waiting on a FIFO
// or taking a terminal; the descriptor, or -1 with errno when the open
// fails.  *same tells whether it is the file examined (same device and
// inode); opened, when given, receives its status.
int open_examined(const char* name, const struct stat& examined, bool* same,
                  struct stat* opened = nullptr);

// The old target while its immutable and append-only flags are off for its
// replacement.
struct unprotected_target {
  int fd = -1;
  unsigned long flags = 0;

  // Takes the flags off when the file has any; quietly does nothing when
  // the name no longer leads to the file examined.
  void take_off(const char* name, const struct stat& examined);
  // When the replacement does not happen after all.
  void put_back();
  void release();
};
