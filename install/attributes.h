// Owner, group, mode and file flags of the installed file.  A new file gets
// its owner, group and mode through its descriptor before it has the
// target's name, so that no one ever sees the target with the wrong ones;
// its file flags (immutable, append-only) come once the name is given, since
// such a file can no longer be linked.  A kept target gets all of them at
// once.
#pragma once

#include "install/failure.h"
#include "install/settings.h"
#include "install/target.h"
#include "platform/fflags.h"

// Owner, group and mode of the new file at fd; to_name names it in
// messages.  0, or -1 with the failure recorded.
int apply_owner_and_mode(const install_settings& state, int fd, const char* to_name,
                         job_failure& failure);

// The flags that decide whether the source's are copied onto the new file
// at fd: read while it is filled, so that finishing it only writes.
struct file_flags_read {
  unsigned long source = 0;
  unsigned long current = 0;
};

// What is known before reading them: the source's flags when its status
// told them, and the flags a new file gets in its directory (the ones it
// inherits from it), once the first new file there has shown them.  Each
// unknown one is read through its descriptor.
struct file_flags_known {
  flags_seen source;
  new_file_start* in_directory = nullptr;  // nullptr: not shared
};
file_flags_read read_file_flags(const install_settings& state, int fd, int from_fd,
                                const file_flags_known& known = {});

// The file flags of the file just installed as to_name: -f's (the
// settings' file_flags), or else the source's (from_fd, or -1 when there is
// none), compared with what read_file_flags found (read_before), or with
// what is read now.  A failure
// ends the run (and the new file, still live, is removed with it).
void apply_file_flags(const install_settings& state, int fd, const char* to_name, int from_fd,
                      const file_flags_read* read_before = nullptr);

// All of them for the kept target at fd, which a failure never removes.
void apply_attributes_to_kept_target(const install_settings& state, int fd, const char* to_name,
                                     int from_fd);
