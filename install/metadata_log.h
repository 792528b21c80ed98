// The metadata log: one mtree line per installed object, appended under a
// whole-file lock.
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

// One object's entry.  Every value is encoded as the paths are, so one
// object is one line.
struct log_entry {
  const char* path = nullptr;
  const char* type = nullptr;  // "file", "dir" or "link"
  mode_t mode = DEFAULT_MODE;  // the settings' mode, or a hard link's own bits without -m
  const struct timespec* times = nullptr;  // access and modification time, or nullptr
  const char* link_target = nullptr;
  const char* digest_text = nullptr;
  off_t size = 0;  // logged for files
};

// A run of entries that follow each other closely (one call's few small
// files, one after another): while it lasts, the lock the first entry
// takes stays held for the entries after it, which pay for no lock of
// their own, and is released when it ends.  Another appender waits no
// longer than the run; each entry still reaches the log whole.  Runs do
// not nest, and only the thread that writes the entries opens one.
class log_run {
 public:
  explicit log_run(const install_settings& state);
  ~log_run();
  log_run(const log_run&) = delete;
  log_run& operator=(const log_run&) = delete;

 private:
  const install_settings& state_;
};

// Appends entry with what the settings add to every entry.  Does nothing
// without an open log.  An entry that cannot be locked within
// LOG_LOCK_WAIT_SECONDS or written whole ends the run (the object stays
// installed), naming the log.
void write_log_entry(const install_settings& state, const log_entry& entry);
