// -l: the target name becomes a hard or symbolic link to the source.  An
// existing target is never removed first: the new link is made under a
// unique name beside it and moved over it with one rename, so other
// processes see either the old target or the new link.
#include "install/links.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "install/digest.h"
#include "install/metadata_log.h"
#include "install/pending.h"
#include "install/target.h"
#include "platform/err.h"
#include "platform/fflags.h"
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

// realpath into a PATH_BUFFER_SIZE buffer; a longer result counts as a
// failure with ENAMETOOLONG.
bool resolve_path(const char* path, char* resolved) {
  char* full = ::realpath(path, nullptr);
  if (full == nullptr) return false;
  malloc_text owner(full);
  std::size_t length = std::strlen(full);
  if (length >= PATH_BUFFER_SIZE) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(resolved, full, length + 1);
  return true;
}

// Creates a unique empty file named after the target, removes it again and
// leaves its name in link_temp_path for the link that takes its place.
void make_temp_link_name(const char* to_name, char* link_temp_path) {
  std::snprintf(link_temp_path, PATH_BUFFER_SIZE, "%.*s", static_cast<int>(PATH_BUFFER_SIZE - 1),
                to_name);
  append_bounded(link_temp_path, PATH_BUFFER_SIZE, ".inst.XXXXXX");
  int fd = ::mkstemp(link_temp_path);
  if (fd == -1) report::err(EX_OSERR, "%s: mktemp", link_temp_path);
  ::close(fd);
  if (::unlink(link_temp_path) == -1) report::err(EX_OSERR, "unlink %s", link_temp_path);
}

// The steps both kinds of link share once the new link exists under
// link_temp_path (recorded as pending, so a fatal report removes it): a
// directory in the target's place goes, and the immutable and append-only
// flags come off the old target so the rename can replace it.  They are
// taken off through a descriptor of the file examined at the start: a name
// swapped for a symbolic link since then must not lose some other file its
// protection.  Links and other kinds of file carry no flags.
void make_way_for_link(const char* to_name, const struct stat* target_status,
                       unprotected_target& old_target) {
  if (S_ISDIR(target_status->st_mode)) {
    if (::rmdir(to_name) == -1) report::err(EX_OSERR, "%s", to_name);
    return;
  }
  if (!S_ISREG(target_status->st_mode)) return;
  old_target.take_off(to_name, *target_status);
  pending().target = &old_target;
}

// The new link under link_temp_path takes the target's name.  -1 with errno
// when the rename fails; the temporary link is gone either way.
int rename_link_into_place(const char* link_temp_path, const char* to_name,
                           unprotected_target& old_target) {
  const int result = ::rename(link_temp_path, to_name);
  const int saved = errno;
  if (result != 0) old_target.put_back();
  pending().target = nullptr;
  old_target.release();
  // Also needed after a successful rename: when both names already named
  // one file, rename leaves both in place.
  ::unlink(link_temp_path);
  pending().file_to_remove = nullptr;
  errno = saved;
  return result;
}

// The relative link text for a source beginning with "/": from the resolved
// directory of the target to the resolved source.
void build_relative_text(const char* from_name, const char* to_name, char* relative) {
  char resolved_source[PATH_BUFFER_SIZE];
  if (!resolve_path(from_name, resolved_source)) report::err(EX_OSERR, "%s: realpath", from_name);

  // dirname and basename may both modify their argument: one copy each.
  malloc_text base_copy(::strdup(to_name));
  if (base_copy.get() == nullptr) report::err(EX_OSERR, "%s: strdup", to_name);
  malloc_text dir_copy(::strdup(to_name));
  if (dir_copy.get() == nullptr) report::err(EX_OSERR, "%s: strdup", to_name);
  const char* last_component = ::basename(base_copy.get());
  const char* directory = ::dirname(dir_copy.get());

  char resolved_link_path[PATH_BUFFER_SIZE];
  if (std::strcmp(directory, "/") == 0) {
    std::strcpy(resolved_link_path, "/");
  } else {
    if (!resolve_path(directory, resolved_link_path))
      report::err(EX_OSERR, "%s: realpath", directory);
    if (std::strcmp(resolved_link_path, "/") != 0 &&
        append_bounded(resolved_link_path, PATH_BUFFER_SIZE, "/") >= PATH_BUFFER_SIZE)
      report::errx(1, "resolved pathname too long");
  }
  if (append_bounded(resolved_link_path, PATH_BUFFER_SIZE, last_component) >= PATH_BUFFER_SIZE)
    report::errx(1, "resolved pathname too long");

  relative_link_text(resolved_source, resolved_link_path, relative);
}

// The log entry of a hard link: a regular file is logged with its size and
// digest, and without -m with its own permission bits.
void log_hard_link(install_settings& state, const char* from_name, const char* to_name) {
  struct stat linked;
  if (::stat(to_name, &linked) == -1) report::err(EX_OSERR, "%s: stat", to_name);
  if (!S_ISREG(linked.st_mode)) return;
  malloc_text digest_text(digest_whole_file(state, from_name));
  mode_t setting = state.mode;
  if (!state.mode_given) state.mode = linked.st_mode & 0777;
  write_log_entry(state, to_name, "file", nullptr, nullptr, digest_text.get(), linked.st_size);
  state.mode = setting;
}

}  // namespace

int hard_link_atomically(install_settings& state, const char* from_name, const char* to_name,
                         const struct stat* target_status) {
  // AT_SYMLINK_FOLLOW: the target names the file the source names, as the
  // digest in the log entry says, not a second name of a symbolic link.
  if (target_status == nullptr) {
    if (state.verbose) std::printf("install: link %s -> %s\n", from_name, to_name);
    return ::linkat(AT_FDCWD, from_name, AT_FDCWD, to_name, AT_SYMLINK_FOLLOW);
  }

  char link_temp_path[PATH_BUFFER_SIZE];
  make_temp_link_name(to_name, link_temp_path);
  if (::linkat(AT_FDCWD, from_name, AT_FDCWD, link_temp_path, AT_SYMLINK_FOLLOW) == -1) return -1;
  pending().file_to_remove = link_temp_path;
  unprotected_target old_target;
  make_way_for_link(to_name, target_status, old_target);
  if (state.verbose) std::printf("install: link %s -> %s\n", from_name, to_name);
  return rename_link_into_place(link_temp_path, to_name, old_target);
}

void symlink_atomically(install_settings& state, const char* link_text, const char* to_name,
                        const struct stat* target_status) {
  if (target_status == nullptr) {
    if (state.verbose) std::printf("install: symlink %s -> %s\n", link_text, to_name);
    if (::symlink(link_text, to_name) == -1)
      report::err(EX_OSERR, "symlink %s -> %s", link_text, to_name);
    return;
  }

  char link_temp_path[PATH_BUFFER_SIZE];
  make_temp_link_name(to_name, link_temp_path);
  if (::symlink(link_text, link_temp_path) == -1)
    report::err(EX_OSERR, "symlink %s -> %s", link_text, link_temp_path);
  pending().file_to_remove = link_temp_path;

  // A link that leads to the target's own file, when that file has no other
  // name, would leave only a link to nothing: the file would be lost.
  struct stat reached;
  if (!S_ISDIR(target_status->st_mode) && target_status->st_nlink == 1 &&
      ::stat(link_temp_path, &reached) == 0 && reached.st_dev == target_status->st_dev &&
      reached.st_ino == target_status->st_ino) {
    report::errx(EX_USAGE, "%s and %s are the same file", link_text, to_name);
  }

  unprotected_target old_target;
  make_way_for_link(to_name, target_status, old_target);
  if (state.verbose) std::printf("install: symlink %s -> %s\n", link_text, to_name);
  if (rename_link_into_place(link_temp_path, to_name, old_target) == -1)
    report::err(EX_OSERR, "%s: rename", to_name);
}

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

void create_link(install_settings& state, const char* from_name, const char* to_name,
                 const struct stat* target_status) {
  if ((state.link_flags & (LINK_HARD | LINK_MIXED)) != 0) {
    if (hard_link_atomically(state, from_name, to_name, target_status) == 0) {
      log_hard_link(state, from_name, to_name);
      return;
    }
    if ((state.link_flags & LINK_HARD) != 0 || errno != EXDEV)
      report::err(EX_OSERR, "link %s -> %s", from_name, to_name);
    // -l m across file systems: a symbolic link instead.
  }

  char resolved_source[PATH_BUFFER_SIZE];
  char relative[PATH_BUFFER_SIZE];
  const char* link_text = from_name;
  if ((state.link_flags & LINK_ABSOLUTE) != 0) {
    if (!resolve_path(from_name, resolved_source)) report::err(EX_OSERR, "%s: realpath", from_name);
    link_text = resolved_source;
  } else if ((state.link_flags & LINK_RELATIVE) != 0 && from_name[0] == '/') {
    build_relative_text(from_name, to_name, relative);
    link_text = relative;
  }

  symlink_atomically(state, link_text, to_name, target_status);
  write_log_entry(state, to_name, "link", nullptr, link_text, nullptr, 0);
}
