// Installing one file: the new contents go to a temporary file beside the
// target, which replaces the target with one rename; owner, group, mode and
// flags are then applied through the descriptor of that same file, never by
// name, so a name swapped in the meantime cannot receive them.
#include "install/install_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/digest.h"
#include "install/links.h"
#include "install/metadata_log.h"
#include "install/strip.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/fflags.h"

namespace {

constexpr char TEMP_NAME[] = "INS@XXXXXX";
constexpr int READ_FLAGS = O_RDONLY | O_CLOEXEC;

// The copy buffer lives for the whole process, allocated by the first copy.
char* copy_buffer = nullptr;
std::size_t copy_buffer_size = 0;

// Removes path (keeping errno for the report), then ends the process with
// err's message.
[[noreturn]] __attribute__((format(printf, 3, 4))) void remove_and_err(const char* path, int status,
                                                                       const char* format, ...) {
  const int saved = errno;
  char message[3 * PATH_BUFFER_SIZE + 128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (path != nullptr) (void)unlink(path);
  errc(status, saved, "%s", message);
}

// The new contents before they take the target's place: a file
// "INS@XXXXXX" beside the target, renamed onto it.
struct temp_file {
  char path[PATH_BUFFER_SIZE];
  int fd = -1;
};

// The temporary name beside target: everything after the last "/" becomes
// INS@XXXXXX.  A name that would not fit is refused rather than cut, since
// a cut name could put the file somewhere else.
void make_temp_template(const char* target, char* temp_path) {
  const char* slash = std::strrchr(target, '/');
  const std::size_t keep = slash != nullptr ? static_cast<std::size_t>(slash - target) + 1 : 0;
  if (keep + sizeof TEMP_NAME > PATH_BUFFER_SIZE)
    errc(EX_OSERR, ENAMETOOLONG, "%.*s%s", static_cast<int>(keep), target, TEMP_NAME);
  std::memcpy(temp_path, target, keep);
  std::memcpy(temp_path + keep, TEMP_NAME, sizeof TEMP_NAME);
}

// Creates the temporary file (read and write, 0600).
void create_temp_file(const char* target, temp_file& temp) {
  make_temp_template(target, temp.path);
  temp.fd = mkostemp(temp.path, O_CLOEXEC);
  if (temp.fd < 0) err(EX_OSERR, "%s", temp.path);
}

void copy_contents(install_settings& state, int from_fd, const char* from_name,
                   const temp_file& temp, const struct stat& source_status, char** digest_text) {
  if (lseek(from_fd, 0, SEEK_SET) == -1)
    remove_and_err(temp.path, EX_OSERR, "lseek: %s", from_name);
  if (lseek(temp.fd, 0, SEEK_SET) == -1)
    remove_and_err(temp.path, EX_OSERR, "lseek: %s", temp.path);

  digest_context context;
  digest_start(state, context);

  if (copy_buffer == nullptr) {
    copy_buffer_size = io_buffer_size();
    copy_buffer = static_cast<char*>(std::malloc(copy_buffer_size));
    if (copy_buffer == nullptr) remove_and_err(temp.path, 1, "Not enough memory");
  }

  for (;;) {
    const ssize_t count = read(from_fd, copy_buffer, copy_buffer_size);
    if (count == 0) break;
    if (count < 0) remove_and_err(temp.path, EX_OSERR, "%s", from_name);
    const ssize_t written = write(temp.fd, copy_buffer, static_cast<std::size_t>(count));
    if (written != count) {
      if (written < 0) remove_and_err(temp.path, EX_OSERR, "%s", temp.path);
      (void)unlink(temp.path);
      errx(EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", temp.path,
           static_cast<intmax_t>(written), static_cast<intmax_t>(source_status.st_size));
    }
    digest_feed(state, context, copy_buffer, static_cast<std::size_t>(count));
  }

  if (state.safe_copy && fsync(temp.fd) != 0)
    remove_and_err(temp.path, EX_OSERR, "fsync failed for %s", temp.path);

  char* text = digest_finish(state, context);
  std::free(*digest_text);
  *digest_text = text;
}

// The old target while its immutable and append-only flags are off for the
// replacement.  They are changed through a descriptor checked to be the
// file examined at the start, so a name swapped for a link to some other
// file cannot lose that file's protection.
struct unprotected_target {
  int fd = -1;
  unsigned long flags = 0;

  void take_off(const char* to_name, const struct stat& examined, unsigned long target_flags) {
    if ((target_flags & PROTECT_FLAGS) == 0) return;
    fd = open(to_name, READ_FLAGS | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat opened;
    if (fstat(fd, &opened) != 0 || opened.st_dev != examined.st_dev ||
        opened.st_ino != examined.st_ino) {
      (void)close(fd);
      fd = -1;
      return;
    }
    flags = target_flags;
    (void)fchflags(fd, target_flags & ~PROTECT_FLAGS);
  }
  // When the replacement does not happen after all.
  void put_back() {
    if (fd >= 0) (void)fchflags(fd, flags);
  }
  void release() {
    if (fd >= 0) (void)close(fd);
    fd = -1;
  }
};

// Owner, group, mode and flags, through the descriptor of the installed (or
// kept) file; installed receives its status.  from_fd is the source, or -1
// when there is none to take flags from.
void apply_attributes(const install_settings& state, int working_fd, const char* to_name,
                      bool target_kept, int from_fd, unsigned long file_flags_value, int call_flags,
                      struct stat& installed) {
  // A kept target is the user's unchanged file: a failure below is reported
  // but never removes it.
  const char* const remove_on_failure = target_kept ? nullptr : to_name;

  if (fstat(working_fd, &installed) != 0)
    remove_and_err(remove_on_failure, EX_OSERR, "%s", to_name);

  if (!state.unprivileged) {
    const bool owner_differs =
        (state.gid != static_cast<gid_t>(-1) && state.gid != installed.st_gid) ||
        (state.uid != static_cast<uid_t>(-1) && state.uid != installed.st_uid);
    const bool mode_differs = state.mode != (installed.st_mode & 07777);
    unsigned long current_flags = fd_file_flags(working_fd);
    if ((owner_differs || mode_differs) && (current_flags & PROTECT_FLAGS) != 0) {
      if (fchflags(working_fd, current_flags & ~PROTECT_FLAGS) == 0)
        current_flags &= ~PROTECT_FLAGS;
    }

    if (owner_differs) {
      if (fchown(working_fd, state.uid, state.gid) != 0)
        remove_and_err(remove_on_failure, EX_OSERR, "%s: chown/chgrp", to_name);
      // Linux drops the set-id bits on an owner change: look again, so that
      // a set-id mode is put back below.
      if (fstat(working_fd, &installed) != 0)
        remove_and_err(remove_on_failure, EX_OSERR, "%s", to_name);
    }

    if (state.mode != (installed.st_mode & 07777) && fchmod(working_fd, state.mode) != 0)
      remove_and_err(remove_on_failure, EX_OSERR, "%s: chmod", to_name);

    if (from_fd >= 0) {
      if ((call_flags & APPLY_FILE_FLAGS) != 0) {
        if (fchflags(working_fd, file_flags_value) != 0) {
          if (errno != EOPNOTSUPP)
            remove_and_err(remove_on_failure, EX_OSERR, "%s: chflags", to_name);
          warn("%s: chflags", to_name);
        }
      } else {
        const unsigned long wanted = fd_file_flags(from_fd) & ~UF_NODUMP;
        if (wanted != current_flags) (void)fchflags(working_fd, wanted);
      }
    }
  } else {
    // Recorded, not applied: no set-id or sticky bits without privilege.
    if (state.mode != (installed.st_mode & 07777) && fchmod(working_fd, state.mode & 0777) != 0)
      remove_and_err(remove_on_failure, EX_OSERR, "%s: chmod", to_name);
  }
}

}  // namespace

void install_file(install_settings& state, const char* from_name, const char* to_name,
                  unsigned long file_flags_value, int call_flags) {
  const bool null_source =
      (call_flags & TARGET_IS_DIRECTORY) == 0 && std::strcmp(from_name, "/dev/null") == 0;

  struct stat source_status {};
  char target_buffer[PATH_BUFFER_SIZE];
  if (!null_source) {
    if (state.link_flags == 0) {
      if (stat(from_name, &source_status) != 0) err(EX_OSERR, "%s", from_name);
      if (!S_ISREG(source_status.st_mode)) errc(EX_OSERR, EFTYPE, "%s", from_name);
    }
    if ((call_flags & TARGET_IS_DIRECTORY) != 0) {
      const char* slash = std::strrchr(from_name, '/');
      const char* base = slash != nullptr ? slash + 1 : from_name;
      const std::size_t length = std::strlen(to_name);
      const char* separator = length > 0 && to_name[length - 1] == '/' ? "" : "/";
      const int built =
          std::snprintf(target_buffer, sizeof target_buffer, "%s%s%s", to_name, separator, base);
      // A cut name would install under a different name than the one asked.
      if (built < 0 || static_cast<std::size_t>(built) >= sizeof target_buffer)
        errc(EX_OSERR, ENAMETOOLONG, "%s%s%s", to_name, separator, base);
      to_name = target_buffer;
    }
  }

  if (to_name[0] == '\0') errx(EX_USAGE, "destination cannot be an empty string");

  struct stat target_status {};
  const bool target_existed = lstat(to_name, &target_status) == 0;

  if (state.link_flags != 0) {
    create_link(state, from_name, to_name, target_existed ? &target_status : nullptr);
    return;
  }

  if (target_existed && !S_ISREG(target_status.st_mode) && !S_ISLNK(target_status.st_mode))
    errc(EX_CANTCREAT, EFTYPE, "%s", to_name);
  const bool target_regular = target_existed && S_ISREG(target_status.st_mode);
  const unsigned long target_flags = target_regular ? path_file_flags(to_name, false) : 0;

  int from_fd = -1;
  if (!null_source) {
    from_fd = open(from_name, READ_FLAGS);
    if (from_fd < 0) err(EX_OSERR, "%s", from_name);
  }

  char* digest_text = nullptr;
  bool target_kept = false;
  int working_fd = -1;
  temp_file temp;
  const char* const temp_path = temp.path;

  if (target_regular && state.do_compare && !state.do_strip) {
    // No following of links, no blocking on a pipe swapped in since lstat.
    const int to_fd = open(to_name, READ_FLAGS | O_NOFOLLOW | O_NONBLOCK);
    if (to_fd < 0) err(EX_OSERR, "%s", to_name);
    struct stat opened;
    const bool same_file = fstat(to_fd, &opened) == 0 && opened.st_dev == target_status.st_dev &&
                           opened.st_ino == target_status.st_ino;
    bool equal = false;
    if (same_file) {
      equal = null_source
                  ? target_status.st_size == 0
                  : files_differ(state, from_fd, static_cast<std::uint64_t>(source_status.st_size),
                                 to_fd, static_cast<std::uint64_t>(target_status.st_size),
                                 &digest_text) == 0;
    }
    if (equal) {
      target_kept = true;
      working_fd = to_fd;
    } else {
      (void)close(to_fd);
    }
  }

  if (!target_kept) {
    create_temp_file(to_name, temp);
    working_fd = temp.fd;

    bool stripped = false;
    if (null_source) {
      if (state.do_strip) {
        (void)strip_binary(state, temp_path, nullptr, &digest_text);
        stripped = true;
      }
    } else {
      if (state.do_strip) {
        stripped = strip_binary(state, temp_path, from_name, &digest_text);
        if (!stripped) {
          // The failed program may have written to or replaced the file at
          // temp_path; start the copy from a fresh, empty one.
          (void)unlink(temp_path);
          (void)close(working_fd);
          create_temp_file(to_name, temp);
          working_fd = temp.fd;
        }
      }
      if (!stripped) {
        copy_contents(state, from_fd, from_name, temp, source_status, &digest_text);
        if (state.do_strip) {
          (void)strip_binary(state, temp_path, nullptr, &digest_text);
          stripped = true;
        }
      }
    }

    if (stripped) {
      // The strip program may have put a new file at temp_path.
      (void)close(working_fd);
      working_fd = open(temp_path, READ_FLAGS | O_NOFOLLOW);
      if (working_fd < 0) remove_and_err(temp_path, EX_OSERR, "stripping %s", to_name);
      // The flush of -S goes to the file that is renamed: a strip program
      // writing a new file leaves the old descriptor on an unlinked one.
      if (state.safe_copy && fsync(working_fd) != 0)
        remove_and_err(temp_path, EX_OSERR, "fsync failed for %s", temp_path);

      if (target_regular && state.do_compare) {
        const int to_fd = open(to_name, READ_FLAGS | O_NOFOLLOW | O_NONBLOCK);
        if (to_fd < 0) remove_and_err(temp_path, EX_OSERR, "%s", to_name);
        struct stat temp_status;
        if (fstat(working_fd, &temp_status) != 0)
          remove_and_err(temp_path, EX_OSERR, "%s", temp_path);
        struct stat opened;
        const bool same_file = fstat(to_fd, &opened) == 0 &&
                               opened.st_dev == target_status.st_dev &&
                               opened.st_ino == target_status.st_ino;
        const bool equal =
            same_file &&
            files_differ(state, working_fd, static_cast<std::uint64_t>(temp_status.st_size), to_fd,
                         static_cast<std::uint64_t>(target_status.st_size), &digest_text) == 0;
        if (equal && target_status.st_nlink == 1) {
          (void)unlink(temp_path);
          (void)close(working_fd);
          target_kept = true;
          working_fd = to_fd;
        } else {
          if (equal) {
            // The other hard links keep the old file; the new one at least
            // carries its times.
            const struct timespec old_times[2] = {target_status.st_atim, target_status.st_mtim};
            (void)futimens(working_fd, old_times);
          }
          (void)close(to_fd);
        }
      } else if (digest_text == nullptr) {
        digest_text = digest_whole_file(state, temp_path);
      }
    }
  }

  struct timespec time_pair[2] = {};
  bool times_applied = false;
  if (!target_kept) {
    unprotected_target old_target;
    if (target_regular) old_target.take_off(to_name, target_status, target_flags);

    if (target_existed && state.do_backup) {
      char backup_path[PATH_BUFFER_SIZE];
      const int built =
          std::snprintf(backup_path, sizeof backup_path, "%s%s", to_name, state.backup_suffix);
      if (built < 0 || static_cast<std::size_t>(built) >= sizeof backup_path) {
        (void)unlink(temp_path);
        old_target.put_back();
        errx(EX_OSERR, "%s: backup filename too long", to_name);
      }
      if (state.verbose) std::printf("install: %s -> %s\n", to_name, backup_path);
      if (unlink(backup_path) != 0 && errno != ENOENT) {
        const int saved = errno;
        old_target.put_back();
        errno = saved;
        remove_and_err(temp_path, EX_OSERR, "unlink: %s", backup_path);
      }
      if (link(to_name, backup_path) != 0) {
        const int saved = errno;
        old_target.put_back();
        errno = saved;
        remove_and_err(temp_path, EX_OSERR, "link: %s to %s", to_name, backup_path);
      }
    }

    if (state.verbose) std::printf("install: %s -> %s\n", from_name, to_name);

    if (rename(temp_path, to_name) != 0) {
      const int saved = errno;
      old_target.put_back();
      errno = saved;
      remove_and_err(temp_path, EX_OSERR, "rename: %s to %s", temp_path, to_name);
    }

    old_target.release();

    // working_fd now names the installed file; it stays the handle for
    // everything that follows.
    if (state.preserve_times && !null_source) {
      time_pair[0] = source_status.st_atim;
      time_pair[1] = source_status.st_mtim;
      (void)futimens(working_fd, time_pair);
      times_applied = true;
    }
  }

  struct stat installed;
  apply_attributes(state, working_fd, to_name, target_kept, null_source ? -1 : from_fd,
                   file_flags_value, call_flags, installed);
  const off_t installed_size = installed.st_size;

  if (target_kept && state.preserve_times) {
    // Nothing was set on a kept target: its own times describe it.
    time_pair[0] = installed.st_atim;
    time_pair[1] = installed.st_mtim;
    times_applied = true;
  }

  (void)close(working_fd);
  if (!null_source) (void)close(from_fd);
  write_log_entry(state, to_name, "file", times_applied ? time_pair : nullptr, nullptr, digest_text,
                  installed_size);
  std::free(digest_text);
}
