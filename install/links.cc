// -l: the target name becomes a hard or symbolic link to the source.  An
// existing target is never removed first: the new link is made under a
// temporary name beside it and moved over it with one rename, so other
// processes see either the old target or the new link.  A directory in
// the target's place is removed first, and the immutable and append-only
// flags come off an old regular target for the rename.
#include "install/links.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "install/backup.h"
#include "install/digest.h"
#include "install/exit_status.h"
#include "install/live_set.h"
#include "install/metadata_log.h"
#include "install/new_file.h"
#include "install/verbose.h"
#include "platform/err.h"
#include "platform/owners.h"

namespace {

// Appends text to the NUL-terminated contents of buffer (size bytes) and
// returns the length it tried to make; text that does not fit is cut off.
std::size_t append_bounded(char* buffer, std::size_t size, std::string_view text) {
  std::size_t used = std::strlen(buffer);
  std::size_t room = used + 1 < size ? size - used - 1 : 0;
  std::size_t copied = text.size() < room ? text.size() : room;
  std::memcpy(buffer + used, text.data(), copied);
  buffer[used + copied] = '\0';
  return used + text.size();
}

// realpath into a PATH_BUFFER_SIZE buffer; a longer result fails with
// ENAMETOOLONG.
static_assert(PATH_BUFFER_SIZE == PATH_MAX, "realpath fills PATH_MAX bytes");
bool resolve_path(const char* path, char* resolved) {
  return ::realpath(path, resolved) != nullptr;
}

// The relative link text for a source beginning with "/": from the resolved
// directory of the target to the resolved source.
void build_relative_text(const char* from_name, const char* to_name, char* relative) {
  char resolved_source[PATH_BUFFER_SIZE];
  if (!resolve_path(from_name, resolved_source))
    report::err(STATUS_SYSTEM, "%s: realpath", from_name);

  // dirname and basename may both modify their argument: one copy each.
  malloc_text base_copy(::strdup(to_name));
  if (base_copy.get() == nullptr) report::err(STATUS_SYSTEM, "%s: strdup", to_name);
  malloc_text dir_copy(::strdup(to_name));
  if (dir_copy.get() == nullptr) report::err(STATUS_SYSTEM, "%s: strdup", to_name);
  const char* last_component = ::basename(base_copy.get());
  const char* directory = ::dirname(dir_copy.get());

  char resolved_link_path[PATH_BUFFER_SIZE];
  if (std::strcmp(directory, "/") == 0) {
    std::strcpy(resolved_link_path, "/");
  } else {
    if (!resolve_path(directory, resolved_link_path))
      report::err(STATUS_SYSTEM, "%s: realpath", directory);
    if (std::strcmp(resolved_link_path, "/") != 0 &&
        append_bounded(resolved_link_path, PATH_BUFFER_SIZE, "/") >= PATH_BUFFER_SIZE)
      report::errx(STATUS_FAILURE, "resolved pathname too long");
  }
  if (append_bounded(resolved_link_path, PATH_BUFFER_SIZE, last_component) >= PATH_BUFFER_SIZE)
    report::errx(STATUS_FAILURE, "resolved pathname too long");

  relative_link_text(resolved_source, resolved_link_path, relative);
}

// The log entry of a hard link: a regular file is logged with its size and
// digest, and without -m with its own permission bits.
void log_hard_link(const install_settings& state, const char* from_name,
                   const target_place& place) {
  const char* const to_name = place.path;
  struct stat linked;
  if (fstatat(place.dir_fd, place.name, &linked, 0) == -1)
    report::err(STATUS_SYSTEM, "%s: stat", to_name);
  if (!S_ISREG(linked.st_mode)) return;
  malloc_text digest_text(digest_whole_file(state, from_name));
  write_log_entry(state, {.path = to_name,
                          .type = "file",
                          .mode = state.mode_given ? state.mode : linked.st_mode & 0777,
                          .digest_text = digest_text.get(),
                          .size = linked.st_size});
}

// -b: the old target stays under its backup name, as for files; a
// directory in the link's way has just been removed and keeps none.
void keep_link_backup(const install_settings& state, const target_place& place,
                      const struct stat& target_status) {
  if (!S_ISDIR(target_status.st_mode)) keep_backup(state, place, true);
}

// 0 once to_name names from_name's file, -1 with errno when link or rename
// failed.
int hard_link_atomically(const install_settings& state, const char* from_name,
                         const target_place& place, const struct stat* target_status) {
  if (target_status == nullptr) {
    if (state.verbose) print_action("link", from_name, place.path);
    return link_under_target_name(from_name, place);
  }

  new_file link;
  if (link.create_hard_link(from_name, place) == -1) return -1;
  if (link.make_way(target_status) != 0) report::err(STATUS_SYSTEM, "%s", link.failure().c_str());
  keep_link_backup(state, place, *target_status);
  if (state.verbose) print_action("link", from_name, place.path);
  return link.name_link();
}

void symlink_atomically(const install_settings& state, const char* link_text,
                        const target_place& place, const struct stat* target_status) {
  const char* const to_name = place.path;
  if (target_status == nullptr) {
    if (state.verbose) print_action("symlink", link_text, to_name);
    if (::symlinkat(link_text, place.dir_fd, place.name) == -1)
      report::err(STATUS_SYSTEM, "symlink %s -> %s", link_text, to_name);
    return;
  }

  new_file link;
  if (link.create_symbolic_link(link_text, place) == -1)
    report::err(STATUS_SYSTEM, "symlink %s -> %s", link_text, to_name);

  // A link that leads to the target's own file, when that file has no other
  // name, would leave only a link to nothing: the file would be lost.
  struct stat reached;
  if (!S_ISDIR(target_status->st_mode) && target_status->st_nlink == 1 &&
      link.stat_followed(&reached) == 0 && reached.st_dev == target_status->st_dev &&
      reached.st_ino == target_status->st_ino) {
    report::errx(STATUS_USAGE, "%s and %s are the same file", link_text, to_name);
  }

  if (link.make_way(target_status) != 0) report::err(STATUS_SYSTEM, "%s", link.failure().c_str());
  keep_link_backup(state, place, *target_status);
  if (state.verbose) print_action("symlink", link_text, to_name);
  if (link.name_link() == -1) report::err(STATUS_SYSTEM, "%s: rename", to_name);
}

}  // namespace

char* relative_link_text(const char* resolved_source, const char* resolved_link_path,
                         char* result) {
  std::size_t differ = 0;
  while (resolved_source[differ] != '\0' && resolved_source[differ] == resolved_link_path[differ])
    ++differ;
  // The cut: the last "/" of the common part; both texts agree up to it.
  std::size_t cut = 0;
  bool have_cut = false;
  for (std::size_t i = 0; i < differ; ++i) {
    if (resolved_source[i] == '/') {
      cut = i;
      have_cut = true;
    }
  }
  std::size_t rest = have_cut ? cut + 1 : 0;

  result[0] = '\0';
  for (const char* p = resolved_link_path + rest; *p != '\0'; ++p)
    if (*p == '/') append_bounded(result, PATH_BUFFER_SIZE, "../");
  append_bounded(result, PATH_BUFFER_SIZE, resolved_source + rest);
  return result;
}

void create_link(const install_settings& state, const char* from_name, const target_place& place,
                 const struct stat* target_status) {
  // A signal ends the run between two links, never between one and its
  // log entry or -v line.
  const termination_signals_held held;
  const char* const to_name = place.path;
  if ((state.link_flags & (LINK_HARD | LINK_MIXED)) != 0) {
    if (hard_link_atomically(state, from_name, place, target_status) == 0) {
      log_hard_link(state, from_name, place);
      if (state.verbose) (void)std::fflush(stdout);
      return;
    }
    if ((state.link_flags & LINK_HARD) != 0 || errno != EXDEV)
      report::err(STATUS_SYSTEM, "link %s -> %s", from_name, to_name);
    // -l m across file systems: a symbolic link instead.
  }

  char resolved_source[PATH_BUFFER_SIZE];
  char relative[PATH_BUFFER_SIZE];
  const char* link_text = from_name;
  if ((state.link_flags & LINK_ABSOLUTE) != 0) {
    if (!resolve_path(from_name, resolved_source))
      report::err(STATUS_SYSTEM, "%s: realpath", from_name);
    link_text = resolved_source;
  } else if ((state.link_flags & LINK_RELATIVE) != 0 && from_name[0] == '/') {
    build_relative_text(from_name, to_name, relative);
    link_text = relative;
  }

  symlink_atomically(state, link_text, place, target_status);
  write_log_entry(state,
                  {.path = to_name, .type = "link", .mode = state.mode, .link_target = link_text});
  if (state.verbose) (void)std::fflush(stdout);
}
