#include "install/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "install/exit_status.h"
#include "install/verbose.h"
#include "platform/err.h"
#include "platform/owners.h"

namespace {

// Attempts at keeping a backup while other installs of the same target
// replace it or its backup at the same time.
constexpr int BACKUP_ATTEMPTS = 100;

struct directory_closer {
  void operator()(DIR* directory) const { (void)closedir(directory); }
};
using directory_stream = std::unique_ptr<DIR, directory_closer>;

// Whether one number's text stands for more than the other's; neither has
// a leading 0, so the longer is the larger.
bool number_above(std::string_view number, std::string_view other) {
  if (number.size() != other.size()) return number.size() > other.size();
  return number > other;
}

// The target's directory opened for reading its entries.  Where the place
// is the whole path from the working directory, its directory part.
directory_stream open_entries(const target_place& place) {
  const char* slash = std::strrchr(place.name, '/');
  const std::string directory =
      slash == nullptr ? "."
                       : std::string(place.name, slash == place.name ? 1 : slash - place.name);
  unique_fd fd(openat(place.dir_fd, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) report::err(STATUS_SYSTEM, "reading the backups of %s", place.path);
  directory_stream entries(fdopendir(fd.get()));
  if (entries == nullptr) report::err(STATUS_SYSTEM, "reading the backups of %s", place.path);
  (void)fd.release();  // the stream closes it now
  return entries;
}

// The highest number among the target's numbered backups; "" without one.
std::string highest_backup_number(const target_place& place) {
  const char* slash = std::strrchr(place.name, '/');
  const std::string_view name = slash != nullptr ? slash + 1 : place.name;
  const directory_stream entries = open_entries(place);
  std::string highest;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(entries.get());
    if (entry == nullptr) break;
    const std::string_view number = backup_number(entry->d_name, name);
    if (!number.empty() && number_above(number, highest)) highest = number;
  }
  if (errno != 0) report::err(STATUS_SYSTEM, "reading the backups of %s", place.path);
  return highest;
}

// The backup's name for this attempt: numbered when asked for, or with
// existing when the target has a numbered backup already.
std::string backup_name_for(const install_settings& state, const target_place& place,
                            bool& numbered) {
  numbered = false;
  if (state.backup_names != backup_naming::suffix) {
    const std::string highest = highest_backup_number(place);
    numbered = state.backup_names == backup_naming::numbered || !highest.empty();
    if (numbered) return std::string(place.name) + ".~" + next_backup_number(highest) + "~";
  }
  return std::string(place.name) + state.backup_suffix;
}

}  // namespace

std::string_view backup_number(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(name)) return {};
  entry.remove_prefix(name.size());
  if (entry.size() < 4 || !entry.starts_with(".~") || !entry.ends_with('~')) return {};
  const std::string_view digits = entry.substr(2, entry.size() - 3);
  if (digits.front() == '0') return {};
  for (const char c : digits)
    if (c < '0' || c > '9') return {};
  return digits;
}

std::string next_backup_number(std::string_view number) {
  std::string next(number.empty() ? "0" : number);
  for (std::size_t i = next.size(); i-- > 0;) {
    if (next[i] != '9') {
      ++next[i];
      return next;
    }
    next[i] = '0';
  }
  return "1" + next;
}

std::array<std::string_view, 2> backed_up_names(const install_settings& state,
                                                std::string_view entry) {
  std::array<std::string_view, 2> names;
  if (state.backup_names != backup_naming::numbered && entry.ends_with(state.backup_suffix))
    names[0] = entry.substr(0, entry.size() - std::strlen(state.backup_suffix));
  const std::size_t mark = entry.rfind(".~");
  if (state.backup_names != backup_naming::suffix && mark != std::string_view::npos &&
      !backup_number(entry, entry.substr(0, mark)).empty())
    names[1] = entry.substr(0, mark);
  return names;
}

void keep_backup(const install_settings& state, const target_place& place, bool target_existed) {
  if (!target_existed || !state.do_backup) return;
  for (int attempt = 1;; ++attempt) {
    bool numbered = false;
    const std::string backup_name = backup_name_for(state, place, numbered);
    const char* slash = std::strrchr(backup_name.c_str(), '/');
    if (std::strlen(slash != nullptr ? slash + 1 : backup_name.c_str()) > NAME_MAX)
      report::errx(STATUS_SYSTEM, "%s: backup filename too long", place.path);
    const std::string shown = shown_name(place, backup_name.c_str());
    // A numbered name is a new one: never unlinked, so an older backup
    // that took it meanwhile is counted on the next attempt, not lost.
    if (!numbered && unlinkat(place.dir_fd, backup_name.c_str(), 0) != 0 && errno != ENOENT)
      report::err(STATUS_SYSTEM, "unlink: %s", shown.c_str());
    if (linkat(place.dir_fd, place.name, place.dir_fd, backup_name.c_str(), 0) == 0) {
      if (state.verbose) print_action("", place.path, shown.c_str());
      return;
    }
    // EEXIST: another install made the backup since our unlink or count.
    // ENOENT: another one is between its own steps; gone for good, there
    // is nothing left to keep.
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
