// The metadata log: one mtree specification line per installed object,
// appended under a whole-file lock.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>

#include "install/settings.h"

// How long an entry waits for another process's lock on the log.
constexpr int LOG_LOCK_WAIT_SECONDS = 10;

// Opens the log at path for appending, without following a final symbolic
// link.  It must be a regular file of this user with no other name (a log
// another user prepared or linked elsewhere is refused, ending the run);
// one that cannot be opened at all gives a warning and nullptr, and the
// run goes on without it.  Close-on-exec: the strip program has no
// business with it.
FILE* open_metadata_log(const char* path);

// type: "file", "dir" or "link"; times: access and modification time, or
// nullptr; link_target and digest_text may be nullptr.  Does nothing without
// an open log.  Every value is encoded as the paths are, so one object is
// one line.  An entry that cannot be locked within LOG_LOCK_WAIT_SECONDS or
// written whole ends the run (the object stays installed), naming the log.
void write_log_entry(const install_settings& state, const char* path, const char* type,
                     const struct timespec* times, const char* link_target, const char* digest_text,
                     off_t size);
