// The installer's one process-wide record, filled from the command line.
#pragma once

#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

// link_flags bits (-l)
constexpr int LINK_ABSOLUTE = 0x01;
constexpr int LINK_RELATIVE = 0x02;
constexpr int LINK_HARD = 0x04;
constexpr int LINK_SYMBOLIC = 0x08;
constexpr int LINK_MIXED = 0x10;

// install_file call flags
constexpr int TARGET_IS_DIRECTORY = 0x01;
constexpr int APPLY_FILE_FLAGS = 0x02;

// Immutable and append-only: taken off a target before it is replaced or
// its attributes change.
constexpr unsigned long PROTECT_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL;

// Paths the installer builds (a target in a directory, resolved paths)
// hold at most PATH_BUFFER_SIZE - 1 bytes: Linux's limit for a path.
constexpr std::size_t PATH_BUFFER_SIZE = PATH_MAX;

// The digests -h names.
enum digest_type {
  DIGEST_NONE = 0,
  DIGEST_MD5 = 1,
  DIGEST_RMD160 = 2,
  DIGEST_SHA1 = 3,
  DIGEST_SHA256 = 4,
  DIGEST_SHA512 = 5,
};

struct install_settings {
  const char* backup_suffix = ".old";
  bool do_backup = false;
  bool no_backups = false;  // --backup=none: no backup, whatever else asks for one
  bool do_compare = false;
  const char* database_dir = nullptr;  // -N, opened once the options are read
  const char* dest_dir = nullptr;
  bool dir_mode = false;
  char* file_flags_text = nullptr;
  const char* group_name = nullptr;
  const char* digest_name = nullptr;
  ::digest_type digest_type = DIGEST_NONE;
  int link_flags = 0;
  const char* log_path = nullptr;
  FILE* log_file = nullptr;
  const char* mode_text = nullptr;  // the last -m, applied once the options are read
  mode_t mode = 0755;
  bool mode_given = false;
  const char* owner_name = nullptr;
  bool preserve_times = false;
  bool safe_copy = false;
  bool do_strip = false;
  const char* strip_program = nullptr;  // --strip-program, else STRIPBIN, else "strip"
  const char* tags = nullptr;
  const char* target_directory = nullptr;  // -t: every operand is a source
  bool no_target_directory = false;        // the last operand is the file to make
  bool unprivileged = false;
  bool verbose = false;
  unsigned workers = 0;  // --workers: threads preparing files ahead; 0: the default
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};
