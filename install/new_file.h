// The new file, from its creation until it stays for good or is gone: the
// one owner of its descriptor, its temporary name or private strip
// directory, and of the old target's flags while they are off.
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
// so that the final rename stays on one file system; this file is the one
// place where such names are made, renamed and removed.
//
// A new file is in the live set from the moment something of it could
// stay behind (a temporary name, the strip directory, an old target's
// flags taken off, the target's name given before its flags) until keep()
// or discard(): a fatal report or a termination signal removes it wherever
// it is.  An unnamed file is not, until it is named: the kernel removes it
// with the process.  Its destructor discards what was neither kept nor discarded (a
// debug build asserts that every path said which).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "install/live_set.h"
#include "install/target.h"
#include "platform/owners.h"

// A hard link to from_name (symbolic links followed) made under the name
// of a target that does not exist: 0, or -1 with errno.
int link_under_target_name(const char* from_name, const target_place& place);

class new_file {
 public:
  new_file() = default;
  ~new_file();
  new_file(new_file&& other) noexcept;
  new_file& operator=(new_file&& other) noexcept;
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;

  // Each returns 0, or -1 with errno and failure() telling what failed.
  // Nothing is live after a failure to create.

  // A regular file for the target, read and write: unnamed where the file
  // system allows it, made with mode (which no one can reach it by before
  // it is named), else named, mode 0600.
  int create(const target_place& place, mode_t mode = 0600);
  // The strip program's private directory beside the target, mode 0700,
  // opened; its file takes the target's name in it.  Also -1 (errno 0)
  // when the directory under the name is not the one made (someone
  // else's, which is left alone).
  int create_strip_directory(const target_place& place);
  // A hard link to from_name (symbolic links followed), or a symbolic link
  // with the text link_text, under a temporary name beside the target.
  int create_hard_link(const char* from_name, const target_place& place);
  int create_symbolic_link(const char* link_text, const target_place& place);

  // What the temporary link leads to (stat's record).
  int stat_followed(struct stat* reached) const;

  // In the strip directory: an empty file for a copy (its descriptor, the
  // caller's), and removing what a failed strip program left there.
  int create_in_strip_directory();
  void empty_strip_directory();
  // The stripped result, opened by the caller, is the new file from now.
  void adopt_stripped(unique_fd stripped) { fd_ = std::move(stripped); }
  // The strip program while it runs, so that a clean-up ends it first;
  // -1 once it was waited for.
  void set_strip_program(const live_set_held& held, pid_t program);

  // Makes way: a directory in the target's place goes (links only), and
  // an old regular target's immutable and append-only flags come off
  // until the new file is named or discarded.  examined: the target's
  // lstat record, or nullptr when there was none.
  int make_way(const struct stat* examined);

  // Gives the new file the target's name.  target_existed tells what the
  // examination found; a target that has appeared since is replaced all
  // the same.  A file stays live until keep(): a failure before then
  // removes it again.
  int name(bool target_existed);
  // The same for a link, which is then done with: on a failure the old
  // target is as it was and the temporary link gone.
  int name_link();

  // The named file stays for good.
  void keep();
  // Removes what is live of the new file and gives an old target its
  // flags back; nothing to do for a file never made or already kept.
  void discard();

  int fd() const { return fd_.get(); }
  // The descriptor of a file kept or discarded, for whoever closes it.
  unique_fd take_descriptor();
  bool made() const { return form_ != form::none; }
  bool unnamed() const { return form_ == form::unnamed; }
  const target_place& place() const { return *place_; }
  // The strip directory, for its program.
  int strip_directory_fd() const { return directory_fd_.get(); }
  bool is_strip_directory(const struct stat& status) const;
  const char* name_in_directory() const { return place_->name; }
  // The new file's path, from where the target's was given: its temporary
  // name (in the strip directory: the file in it), or the target's.  For a
  // program that must be handed a path; messages name the target.
  std::string temporary_path() const;
  // What the last failed step names, and whether errno's text belongs to
  // its report.
  const std::string& failure() const { return failure_; }
  bool failure_has_error() const { return failure_has_error_; }

 private:
  enum class form {
    none,             // nothing made, or done with
    unnamed,          // O_TMPFILE: no name until it is named
    named,            // a temporary file beside the target
    strip_directory,  // a private directory beside the target, the file in it
    link_name,        // a hard or symbolic link under a temporary name
    in_place,         // under the target's name, its file flags still to come
  };

  static void remove_live(void* owner, bool after_failure);
  int enter(const live_set_held& held);
  void remove_live_names(bool in_place_goes) const;
  template <typename Make>
  int make_under_temp_name(const live_set_held& held, form made, Make make);
  int fail(std::string text, bool has_error = true);
  int link_unnamed_under_temp_name(const live_set_held& held);
  int rename_over_target();
  void remove_strip_directory_names() const;
  void remove_strip_directory();
  void end_strip_program() const;
  void forget();

  form form_ = form::none;
  unique_fd fd_;                         // the file (unnamed, named and stripped)
  char temp_name_[16] = "";              // the temporary name in the target's directory
  const target_place* place_ = nullptr;  // where it is made and named
  unique_fd directory_fd_;               // the strip directory, with its identity
  dev_t directory_dev_ = 0;
  ino_t directory_ino_ = 0;
  pid_t strip_program_ = -1;
  unprotected_target old_target_;  // while its protection flags are off
  live_token live_;
  std::string failure_;
  bool failure_has_error_ = true;
};
