#include "install/backup.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "install/exit_status.h"
#include "platform/err.h"

namespace {

// Attempts at keeping a backup while other installs of the same target
// replace it or its backup at the same time.
constexpr int BACKUP_ATTEMPTS = 100;

}  // namespace

void keep_backup(const install_settings& state, const target_place& place, bool target_existed) {
  if (!target_existed || !state.do_backup) return;
  const std::string backup_name = std::string(place.name) + state.backup_suffix;
  if (backup_name.size() > NAME_MAX)
    report::errx(STATUS_SYSTEM, "%s: backup filename too long", place.path);
  const std::string shown = shown_name(place, backup_name.c_str());
  if (state.verbose) std::printf("install: %s -> %s\n", place.path, shown.c_str());
  for (int attempt = 1;; ++attempt) {
    if (unlinkat(place.dir_fd, backup_name.c_str(), 0) != 0 && errno != ENOENT)
      report::err(STATUS_SYSTEM, "unlink: %s", shown.c_str());
    if (linkat(place.dir_fd, place.name, place.dir_fd, backup_name.c_str(), 0) == 0) return;
    // EEXIST: another install made the backup since our unlink.  ENOENT:
    // another one is between its own steps; gone for good, there is
    // nothing left to keep.
    const int link_error = errno;
    struct stat status;
    if (link_error == ENOENT &&
        fstatat(place.dir_fd, place.name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      return;
    if ((link_error != EEXIST && link_error != ENOENT) || attempt == BACKUP_ATTEMPTS) {
      errno = link_error;
      report::err(STATUS_SYSTEM, "link: %s to %s", place.path, shown.c_str());
    }
  }
}
