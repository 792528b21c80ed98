// -d: each prefix of the path in turn, made where it is missing.  The walk
// goes from directory descriptor to directory descriptor, so a component
// that another user swaps behind our back (in a directory they may write)
// cannot lead the later steps elsewhere: a directory this run has just made
// is opened relative to its parent without following a link, and owner and
// mode go to the last one through its descriptor.  Components that existed
// before are followed like any path, symbolic links included.
#include "install/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "install/exit_status.h"
#include "install/live_set.h"
#include "install/metadata_log.h"
#include "install/verbose.h"
#include "platform/err.h"

namespace {

constexpr int WALK_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// A directory that existed, examined as status: opened as a path would
// reach it.
int open_existing(int parent_fd, const char* name, const char* prefix, const struct stat& status) {
  if (!S_ISDIR(status.st_mode))
    report::errx(STATUS_SYSTEM, "%s exists but is not a directory", prefix);
  const int fd = openat(parent_fd, name, WALK_FLAGS);
  if (fd < 0) report::err(STATUS_SYSTEM, "stat %s", prefix);
  return fd;
}

// The directory under name in parent_fd (prefix names it in messages),
// made when missing; its descriptor.
int make_component(const install_settings& state, int parent_fd, const char* name,
                   const char* prefix) {
  struct stat status {};
  if (fstatat(parent_fd, name, &status, 0) == 0)
    return open_existing(parent_fd, name, prefix, status);
  if (errno != ENOENT) report::err(STATUS_SYSTEM, "stat %s", prefix);
  if (mkdirat(parent_fd, name, 0755) != 0) {
    if (errno != EEXIST) report::err(STATUS_SYSTEM, "mkdir %s", prefix);
    // Made by someone else since.
    if (fstatat(parent_fd, name, &status, 0) != 0) report::err(STATUS_SYSTEM, "stat %s", prefix);
    return open_existing(parent_fd, name, prefix, status);
  }
  if (state.verbose) print_action("mkdir", prefix);
  // What this run made: a link put in its place since is not followed.
  const int fd = openat(parent_fd, name, WALK_FLAGS | O_NOFOLLOW);
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode))
    report::errc(STATUS_SYSTEM, ENOTDIR, "%s", prefix);
  return fd;
}

// Owner and mode through the directory's own descriptor.  A directory this
// user may not read can still be chown'ed and chmod'ed by its owner: then
// through the descriptor it was reached by (an O_PATH one), never by name.
void set_attributes(const install_settings& state, int directory_fd, const char* path) {
  const bool change_owner =
      state.uid != static_cast<uid_t>(-1) || state.gid != static_cast<gid_t>(-1);
  const int fd = openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  if (fd == -1 && errno != EACCES) {
    const int open_error = errno;
    if (change_owner) report::warnc(open_error, "chown %u:%u %s", state.uid, state.gid, path);
    report::warnc(open_error, "chmod %o %s", static_cast<unsigned>(state.mode), path);
    return;
  }
  char through_proc[64];
  std::snprintf(through_proc, sizeof through_proc, "/proc/self/fd/%d", directory_fd);
  if (change_owner) {
    const int result = fd != -1 ? fchown(fd, state.uid, state.gid)
                                : fchownat(directory_fd, "", state.uid, state.gid, AT_EMPTY_PATH);
    if (result == -1) report::warn("chown %u:%u %s", state.uid, state.gid, path);
  }
  const int result = fd != -1 ? fchmod(fd, state.mode) : chmod(through_proc, state.mode);
  if (result == -1) report::warn("chmod %o %s", static_cast<unsigned>(state.mode), path);
  if (fd != -1) close(fd);
}

}  // namespace

void install_directory(const install_settings& state, const char* path) {
  // A signal ends the run between two directories, never between one and
  // its log entry.
  const termination_signals_held held;
  // Each prefix ends just before a '/' or at the end; its component is the
  // text since the previous '/'.  An empty component (a leading, doubled or
  // trailing '/') is the directory already reached, so the root itself is
  // never made.
  std::string walk(path);
  const bool absolute = !walk.empty() && walk[0] == '/';
  int directory_fd = open(absolute ? "/" : ".", WALK_FLAGS);
  if (directory_fd < 0) report::err(STATUS_SYSTEM, "%s", absolute ? "/" : ".");
  if (walk.empty()) (void)make_component(state, directory_fd, "", "");  // reports why

  std::size_t component = 0;
  for (std::size_t at = 0; at <= walk.size(); ++at) {
    if (at < walk.size() && walk[at] != '/') continue;
    if (at > component) {
      const char saved = walk[at];
      walk[at] = '\0';
      const int next_fd =
          make_component(state, directory_fd, walk.c_str() + component, walk.c_str());
      (void)close(directory_fd);
      directory_fd = next_fd;
      walk[at] = saved;
    }
    component = at + 1;
  }

  if (!state.unprivileged) set_attributes(state, directory_fd, path);
  (void)close(directory_fd);
  write_log_entry(state, {.path = path, .type = "dir", .mode = state.mode});
  if (state.verbose) (void)std::fflush(stdout);
}
