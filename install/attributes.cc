#include "install/attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/exit_status.h"
#include "install/target.h"
#include "platform/err.h"
#include "platform/fflags.h"

namespace {

bool owner_differs(const install_settings& state, const struct stat& status) {
  return (state.gid != static_cast<gid_t>(-1) && state.gid != status.st_gid) ||
         (state.uid != static_cast<uid_t>(-1) && state.uid != status.st_uid);
}

void set_owner_and_mode(const install_settings& state, int fd, const char* to_name,
                        struct stat& status) {
  if (state.unprivileged) {
    // Recorded, not applied: no owner, no set-id or sticky bits without
    // privilege.
    if (state.mode != (status.st_mode & 07777) && fchmod(fd, state.mode & 0777) != 0)
      report::err(STATUS_SYSTEM, "%s: chmod", to_name);
    return;
  }
  if (owner_differs(state, status)) {
    if (fchown(fd, state.uid, state.gid) != 0)
      report::err(STATUS_SYSTEM, "%s: chown/chgrp", to_name);
    // Linux drops the set-id bits on an owner change: look again, so that
    // a set-id mode is put back below.
    if (fstat(fd, &status) != 0) report::err(STATUS_SYSTEM, "%s", to_name);
  }
  if (state.mode != (status.st_mode & 07777) && fchmod(fd, state.mode) != 0)
    report::err(STATUS_SYSTEM, "%s: chmod", to_name);
}

// Whether the source's flags are copied (neither -f nor -U, and a source).
bool copies_source_flags(const install_settings& state, int from_fd) {
  return !state.unprivileged && from_fd >= 0 && !state.file_flags.given;
}

void set_file_flags(const install_settings& state, int fd, const char* to_name, int from_fd,
                    const file_flags_read& read) {
  if (state.unprivileged || from_fd < 0) return;
  if (state.file_flags.given) {
    if (fchflags(fd, state.file_flags.value) != 0) {
      if (errno != EOPNOTSUPP) report::err(STATUS_SYSTEM, "%s: chflags", to_name);
      report::warn("%s: chflags", to_name);
    }
    return;
  }
  const unsigned long wanted = read.source & ~FS_NODUMP_FL;
  if (wanted != read.current) (void)fchflags(fd, wanted);
}

}  // namespace

int apply_owner_and_mode(const install_settings& state, int fd, const char* to_name,
                         job_failure& failure) {
  // The new file is this process's, mode 0600 or less: whatever was asked
  // differs, and the mode after the owner puts back the set-id bits Linux
  // drops on an owner change.
  if (!state.unprivileged &&
      (state.uid != static_cast<uid_t>(-1) || state.gid != static_cast<gid_t>(-1)) &&
      fchown(fd, state.uid, state.gid) != 0)
    return fail(failure, STATUS_SYSTEM, "%s: chown/chgrp", to_name);
  const mode_t mode = state.unprivileged ? state.mode & 0777 : state.mode;
  if (fchmod(fd, mode) != 0) return fail(failure, STATUS_SYSTEM, "%s: chmod", to_name);
  return 0;
}

file_flags_read read_file_flags(const install_settings& state, int fd, int from_fd,
                                const file_flags_known& known) {
  file_flags_read read;
  if (!copies_source_flags(state, from_fd)) return read;
  read.source = known.source.known ? known.source.flags : known_file_flags(from_fd);
  new_file_start* const shared = known.in_directory;
  const long inherited = shared != nullptr ? shared->flags.load(std::memory_order_relaxed) : -1;
  if (inherited >= 0) {
    read.current = static_cast<unsigned long>(inherited);
  } else {
    read.current = known_file_flags(fd);
    if (shared != nullptr)
      shared->flags.store(static_cast<long>(read.current), std::memory_order_relaxed);
  }
  return read;
}

void apply_file_flags(const install_settings& state, int fd, const char* to_name, int from_fd,
                      const file_flags_read* read_before) {
  const file_flags_read read =
      read_before != nullptr ? *read_before : read_file_flags(state, fd, from_fd);
  set_file_flags(state, fd, to_name, from_fd, read);
}

void apply_attributes_to_kept_target(const install_settings& state, int fd, const char* to_name,
                                     int from_fd) {
  struct stat status;
  if (fstat(fd, &status) != 0) report::err(STATUS_SYSTEM, "%s", to_name);
  unsigned long current_flags = known_file_flags(fd);
  const bool change_due = !state.unprivileged &&
                          (owner_differs(state, status) || state.mode != (status.st_mode & 07777));
  // An immutable or append-only target takes no owner or mode.
  if (change_due && (current_flags & PROTECT_FLAGS) != 0 &&
      fchflags(fd, current_flags & ~PROTECT_FLAGS) == 0)
    current_flags &= ~PROTECT_FLAGS;
  set_owner_and_mode(state, fd, to_name, status);
  file_flags_read read;
  if (copies_source_flags(state, from_fd)) {
    read.source = known_file_flags(from_fd);
    read.current = current_flags;
  }
  set_file_flags(state, fd, to_name, from_fd, read);
}
