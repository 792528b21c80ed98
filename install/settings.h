// The installer's resolved settings: what every step after the command
// line's resolution reads (see options.h), and none of them changes.
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "install/digest_type.h"

// The mode without -m.
constexpr mode_t DEFAULT_MODE = 0755;

// -f once resolved: the flags every installed file gets in place of its
// source's.  Not given with -U, which sets no flags.
struct file_flags_setting {
  unsigned long value = 0;
  bool given = false;
};

// How a backup is named (--backup's control word).
enum class backup_naming {
  suffix,    // the target's name and the suffix: -b, -B, --backup=simple or never
  numbered,  // NAME.~N~, one above the highest there: --backup=numbered or t
  existing,  // numbered where NAME has numbered backups, else the suffix: existing or nil
};

// The metadata log and the command line's texts that each of its entries
// repeats.
struct log_settings {
  FILE* file = nullptr;        // -M opened; nullptr: no log
  const char* path = nullptr;  // -M, for messages
  const char* dest_dir = nullptr;
  const char* owner_name = nullptr;
  const char* group_name = nullptr;
  const char* digest_name = nullptr;
  const char* file_flags_text = nullptr;
  const char* tags = nullptr;
};

struct install_settings {
  const char* backup_suffix = ".old";  // "~" for existing without -B, as GNU names it
  bool do_backup = false;              // --backup=none already taken into account
  backup_naming backup_names = backup_naming::suffix;
  bool do_compare = false;
  bool preserve_times = false;
  bool safe_copy = false;
  bool do_strip = false;
  const char* strip_program = nullptr;  // --strip-program, else STRIPBIN, else "strip"
  int link_flags = 0;                   // LINK_* (links.h)
  bool unprivileged = false;
  bool verbose = false;
  unsigned workers = 0;  // --workers: threads filling files ahead; 0: the default
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  mode_t mode = DEFAULT_MODE;
  bool mode_given = false;
  file_flags_setting file_flags;
  ::digest_type digest = DIGEST_NONE;  // DIGEST_NONE without a log
  log_settings log;
};
