// Locked pidfiles.
//
// pidfile_open creates the file, takes an exclusive flock on it and then
// empties it, so that it never shows an older run's id.  When another
// process holds the lock it fails with EEXIST and stores the holder's
// process id, read from the file, in *other_pid.  The lock lives on the open
// file description, so it survives fork and is kept by the process that
// opened it while children come and go.  The descriptors are close-on-exec.
// Only a regular file (EFTYPE otherwise) of the effective user with no other
// name (ENOTOURS otherwise) is used; such a file is left as it was.  A null
// handle is accepted, and ignored, by pidfile_write, pidfile_truncate and
// pidfile_remove.
#pragma once

#include <sys/types.h>

struct pidfh;

pidfh* pidfile_open(const char* path, mode_t mode, pid_t* other_pid);

// Replaces the contents with the calling process's id and a newline.
int pidfile_write(pidfh* handle);

// Empties the file, keeping the lock, for a holder whose next id is not known
// yet; the offset goes back to the start.
int pidfile_truncate(pidfh* handle);

// Removes the file (only when the name still refers to the file this handle
// locked), then closes and frees the handle.
int pidfile_remove(pidfh* handle);
