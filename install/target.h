// The target: its directory opened once, and the existing file examined
// there.  Every later step works relative to that directory's descriptor,
// so a directory renamed or replaced by a link meanwhile cannot redirect
// the new file, and names stay short however long the path.  The existing
// target is opened again only when the name still leads to the file
// examined, and its protection flags are taken off and put back through
// that descriptor.  In a directory others can write, the name may meanwhile
// lead to some other file, which must not be read, changed or waited on.
#pragma once

#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <string>

// Immutable and append-only: taken off a target before it is replaced or
// its attributes change.
constexpr unsigned long PROTECT_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Paths the installer builds (a target in a directory, resolved paths)
// hold at most PATH_BUFFER_SIZE - 1 bytes: Linux's limit for a path.
constexpr std::size_t PATH_BUFFER_SIZE = PATH_MAX;

// What every new file in one directory starts with, the same for all of
// them, so learnt from the first alone: the file flags it inherits from
// the directory (no-dump, where the file system passes it on), and whether
// it comes out with the mode it is made with (not under a default ACL, a
// umask that takes bits away, or a file system that sets its own).  Shared
// by the threads that fill files ahead; -1 until the first has shown it.
struct new_file_start {
  std::atomic<long> flags{-1};
  std::atomic<int> mode_kept{-1};
};

// One call's target: the file to make, or, into_directory, the directory
// to install into, which directory_fd may be, opened by the caller once
// for all its sources (-1: opened here), with what its new files start
// with (nullptr: each new file is asked).
struct install_target {
  const char* path = nullptr;
  bool into_directory = false;
  int directory_fd = -1;
  new_file_start* start = nullptr;
};

// The target's directory and its name in it.
struct target_place {
  int dir_fd = -1;
  bool owns_dir_fd = true;
  const char* path = nullptr;  // as given, for messages
  const char* name = nullptr;  // the last component, within path
  std::string prefix;          // path up to its last '/', with it ("" for a bare name)

  target_place() = default;
  target_place(const target_place&) = delete;
  target_place& operator=(const target_place&) = delete;
  ~target_place();
};

// Opens the directory of path (symbolic links on the way followed, as any
// path is), or takes shared_dir_fd, that directory opened by the caller
// for several targets.  0, or -1 with errno when it cannot be opened,
// unless names_failure is false: the place then is the whole path from the
// working directory, and the step that uses it meets the failure again and
// names it its own way.
int open_target_place(const char* path, target_place& place, bool names_failure = true,
                      int shared_dir_fd = -1);

// name in the target's directory as messages show it: with the directory
// the target was given with.
std::string shown_name(const target_place& place, const char* name);

// Opens the target read-only without following a symbolic link, waiting on
// a FIFO or taking a terminal; the descriptor, or -1 with errno when the
// open fails.  *same tells whether it is the file examined (same device
// and inode); opened, when given, receives its status.
int open_examined(const target_place& place, const struct stat& examined, bool* same,
                  struct stat* opened = nullptr);

// The old target while its immutable and append-only flags are off for its
// replacement.
struct unprotected_target {
  int fd = -1;
  unsigned long flags = 0;

  // Takes the flags off when the file has any; quietly does nothing when
  // the name no longer leads to the file examined.
  void take_off(const target_place& place, const struct stat& examined);
  // When the replacement does not happen after all.
  void put_back() const;
  void release();
};
