#include "install/attributes.h"

#include <sysexits.h>
#include <unistd.h>

#include <cerrno>

#include "install/pending.h"
#include "platform/err.h"
#include "platform/fflags.h"

namespace {

void apply_file_flags(int working_fd, const char* to_name, int from_fd,
                      unsigned long file_flags_value, int call_flags, unsigned long current_flags) {
  if (from_fd < 0) return;
  if ((call_flags & APPLY_FILE_FLAGS) != 0) {
    if (fchflags(working_fd, file_flags_value) != 0) {
      if (errno != EOPNOTSUPP) report::err(EX_OSERR, "%s: chflags", to_name);
      report::warn("%s: chflags", to_name);
    }
    return;
  }
  const unsigned long wanted = fd_file_flags(from_fd) & ~UF_NODUMP;
  if (wanted != current_flags) (void)fchflags(working_fd, wanted);
}

void apply_owner_and_mode(const install_settings& state, int working_fd, const char* to_name,
                          struct stat& installed) {
  const bool owner_differs =
      (state.gid != static_cast<gid_t>(-1) && state.gid != installed.st_gid) ||
      (state.uid != static_cast<uid_t>(-1) && state.uid != installed.st_uid);
  if (owner_differs) {
    if (fchown(working_fd, state.uid, state.gid) != 0)
      report::err(EX_OSERR, "%s: chown/chgrp", to_name);
    // Linux drops the set-id bits on an owner change: look again, so that
    // a set-id mode is put back below.
    if (fstat(working_fd, &installed) != 0) report::err(EX_OSERR, "%s", to_name);
  }
  if (state.mode != (installed.st_mode & 07777) && fchmod(working_fd, state.mode) != 0)
    report::err(EX_OSERR, "%s: chmod", to_name);
}

}  // namespace

void apply_attributes(const install_settings& state, int working_fd, const char* to_name,
                      bool target_kept, int from_fd, unsigned long file_flags_value, int call_flags,
                      struct stat& installed) {
  // A new file that cannot get its attributes is not left in place; a kept
  // target is the user's unchanged file and stays.
  if (!target_kept) pending().file_to_remove = to_name;

  if (fstat(working_fd, &installed) != 0) report::err(EX_OSERR, "%s", to_name);

  if (state.unprivileged) {
    // Recorded, not applied: no set-id or sticky bits without privilege.
    if (state.mode != (installed.st_mode & 07777) && fchmod(working_fd, state.mode & 0777) != 0)
      report::err(EX_OSERR, "%s: chmod", to_name);
  } else {
    const bool change_due =
        (state.gid != static_cast<gid_t>(-1) && state.gid != installed.st_gid) ||
        (state.uid != static_cast<uid_t>(-1) && state.uid != installed.st_uid) ||
        state.mode != (installed.st_mode & 07777);
    unsigned long current_flags = fd_file_flags(working_fd);
    if (change_due && (current_flags & PROTECT_FLAGS) != 0 &&
        fchflags(working_fd, current_flags & ~PROTECT_FLAGS) == 0)
      current_flags &= ~PROTECT_FLAGS;
    apply_owner_and_mode(state, working_fd, to_name, installed);
    apply_file_flags(working_fd, to_name, from_fd, file_flags_value, call_flags, current_flags);
  }
  pending().file_to_remove = nullptr;
}
