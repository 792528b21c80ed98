// Publishing: the new file from its creation until it has the target's
// name, in each of its forms, and the one place where temporary names are
// made, renamed and removed.
//
// Where the file system allows it a copy has no name at all (O_TMPFILE in
// the target's directory): it gets its contents, owner, group, mode and
// times while no one can see it, and a kill leaves nothing behind.  It then
// gets the target's name at once: a link when the target does not exist,
// else a link under a temporary name and one rename over the target.
// Elsewhere a named temporary file beside the target is used.  The strip
// program works in a directory of its own beside the target, and a link is
// made under a temporary name and renamed over an existing target.  Every
// temporary name is "INS@" and six random characters, beside the target,
// so that the final rename stays on one file system.
//
// What is live (made, not yet published or discarded: the file being
// published and those workers prepare ahead) is known to the clean-up of a
// fatal report, which discards all of it: no failure path needs a clean-up
// of its own.  Once that clean-up or a termination signal's has run, no
// thread makes a new file any more.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "install/settings.h"
#include "install/target.h"

enum class new_file_form {
  none,             // nothing made, or done with
  unnamed,          // O_TMPFILE: no name until it is published
  named,            // a temporary file beside the target
  strip_directory,  // a private directory beside the target, the file in it
  link_name,        // a hard or symbolic link under a temporary name
  published,        // under the target's name, its file flags still to come
};

struct new_file {
  new_file_form form = new_file_form::none;
  int fd = -1;                          // the file (unnamed and named forms)
  char temp_name[16] = "";              // the temporary name in the target's directory
  const target_place* place = nullptr;  // where it is made and published
  // The strip directory: its descriptor and identity, and the file's name
  // in it (the target's name).
  int directory_fd = -1;
  dev_t directory_dev = 0;
  ino_t directory_ino = 0;
  const char* file_name = nullptr;
  pid_t strip_program = -1;  // while it runs in the strip directory
  // The old target while its protection flags are off for the rename.
  unprotected_target old_target;
};

// SIGTERM, SIGINT and SIGHUP end the run through the one clean-up: what is
// live of the new file is removed (a running strip program ended first),
// an old target gets its flags back, and the process then ends by the same
// signal.  A signal the caller of the run ignores stays ignored.
void catch_termination_signals();

// Those signals held back, and what is live locked, for a scope: a change
// of what is live (or a process started whose id is to be recorded)
// happens whole before a clean-up can see it, in whatever thread.
class termination_signals_held {
 public:
  termination_signals_held();
  ~termination_signals_held();
  termination_signals_held(const termination_signals_held&) = delete;
  termination_signals_held& operator=(const termination_signals_held&) = delete;

 private:
  sigset_t before_{};
};

// For a thread that only prepares files: the termination signals never
// reach it, so their handler always runs in the thread that publishes.
void hold_termination_signals_for_good();

// In a worker whose reports are held back, ends its task once the process
// is ending (with a report no one shows); else does nothing.
void refuse_new_files_when_ending();

// The new file for the target, read and write, mode 0600: unnamed where
// the file system allows it, else named.  Fatal failures end the process.
void create_new_file(const target_place& place, new_file& file);

// The strip program's directory beside the target, mode 0700, opened; the
// file is to be made in it under the target's name.
void create_strip_directory(const target_place& place, new_file& file);
// An empty file in the strip directory, read and write, mode 0600.
int create_in_strip_directory(const new_file& file);
// Removes what the strip directory holds (what a failed program left).
void empty_strip_directory(const new_file& file);

// A hard link to from_name (symbolic links followed) made under the name of
// a target that does not exist: 0, or -1 with errno.
int create_hard_link(const char* from_name, const target_place& place);

// A hard link to from_name (symbolic links followed), or a symbolic link
// with the text link_text, under a temporary name beside the target.  0,
// or -1 with errno when the link cannot be made (nothing is then live).
int create_hard_link_name(const char* from_name, const target_place& place, new_file& file);
int create_symbolic_link_name(const char* link_text, const target_place& place, new_file& file);

// What messages call the new file: its temporary name (in the strip
// directory: the file in it), or the target, with the target's directory.
std::string new_file_name(const new_file& file);

// Makes way for the new file: a directory in the target's place goes (links
// only), and an old regular target's immutable and append-only flags come
// off until the new file is published or discarded.  examined: the
// target's lstat record, or nullptr when there was none.
void make_way(new_file& file, const target_place& place, const struct stat* examined);

// Gives the new file the target's name.  target_existed tells what the
// target's examination found; a target that has appeared since is replaced
// all the same.  A file stays live (published) until keep_new_file: a
// fatal report before then removes it again.  Fatal failures end the
// process.
void publish_new_file(new_file& file, bool target_existed);
// The same for a link: 0 once it has the target's name, -1 with errno when
// the rename failed (the old target is then as it was, and the temporary
// link gone).
int publish_link(new_file& file);

// The published file stays for good.
void keep_new_file(new_file& file);

// Removes what is live of the new file and gives an old target its flags
// back; nothing to do for a file that was never made or is kept.
void discard_new_file(new_file& file);
