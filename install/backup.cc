#include "install/backup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "install/exit_status.h"
#include "platform/err.h"

namespace {

// Attempts at keeping a backup while other installs of the same target
// replace it or its backup at the same time.
constexpr int BACKUP_ATTEMPTS = 100;

}  // namespace

void keep_backup(const install_settings& state, const char* to_name, bool target_existed) {
  if (!target_existed || !state.do_backup) return;
  char backup_path[PATH_BUFFER_SIZE];
  const int built =
      std::snprintf(backup_path, sizeof backup_path, "%s%s", to_name, state.backup_suffix);
  if (built < 0 || static_cast<std::size_t>(built) >= sizeof backup_path)
    report::errx(STATUS_SYSTEM, "%s: backup filename too long", to_name);
  if (state.verbose) std::printf("install: %s -> %s\n", to_name, backup_path);
  for (int attempt = 1;; ++attempt) {
    if (unlink(backup_path) != 0 && errno != ENOENT)
      report::err(STATUS_SYSTEM, "unlink: %s", backup_path);
    if (link(to_name, backup_path) == 0) return;
    // EEXIST: another install made the backup since our unlink.  ENOENT:
    // another one is between its own steps; gone for good, there is
    // nothing left to keep.
    const int link_error = errno;
    if (link_error == ENOENT && access(to_name, F_OK) != 0 && errno == ENOENT) return;
    if ((link_error != EEXIST && link_error != ENOENT) || attempt == BACKUP_ATTEMPTS) {
      errno = link_error;
      report::err(STATUS_SYSTEM, "link: %s to %s", to_name, backup_path);
    }
  }
}
