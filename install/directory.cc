#include "install/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "install/metadata_log.h"
#include "platform/err.h"

namespace {

// The prefix exists when this returns; anything but a directory there ends
// the run.
void make_prefix(const install_settings& state, const char* prefix) {
  struct stat status {};
  if (stat(prefix, &status) == 0) {
    if (!S_ISDIR(status.st_mode)) errx(EX_OSERR, "%s exists but is not a directory", prefix);
    return;
  }
  if (errno != ENOENT) err(EX_OSERR, "stat %s", prefix);
  if (mkdir(prefix, 0755) == 0) {
    if (state.verbose) std::printf("install: mkdir %s\n", prefix);
    return;
  }
  if (errno != EEXIST) err(EX_OSERR, "mkdir %s", prefix);
  // Someone else made it since the stat: fine, if it is a directory.
  if (stat(prefix, &status) == -1) err(EX_OSERR, "stat %s", prefix);
  if (!S_ISDIR(status.st_mode)) errx(EX_OSERR, "%s exists but is not a directory", prefix);
}

// Owner and mode go through a descriptor opened as a directory, so that a
// name swapped for a file of another kind after the walk (in a directory
// others can write) is never handed the owner or a set-id mode; a symbolic
// link to a directory is followed, as operands may be such links.  A
// directory this user may not read can still be chown'ed and chmod'ed by
// its owner; only then are the names used.
void set_attributes(const install_settings& state, const char* path) {
  const bool change_owner =
      state.uid != static_cast<uid_t>(-1) || state.gid != static_cast<gid_t>(-1);
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd == -1 && errno != EACCES) {
    const int open_error = errno;
    if (change_owner) warnc(open_error, "chown %u:%u %s", state.uid, state.gid, path);
    warnc(open_error, "chmod %o %s", static_cast<unsigned>(state.mode), path);
    return;
  }
  if (change_owner) {
    const int result =
        fd != -1 ? fchown(fd, state.uid, state.gid) : chown(path, state.uid, state.gid);
    if (result == -1) warn("chown %u:%u %s", state.uid, state.gid, path);
  }
  const int result = fd != -1 ? fchmod(fd, state.mode) : chmod(path, state.mode);
  if (result == -1) warn("chmod %o %s", static_cast<unsigned>(state.mode), path);
  if (fd != -1) close(fd);
}

}  // namespace

void install_directory(install_settings& state, const char* path) {
  // Each prefix ends just before a '/', except one in the first position (the
  // root itself is never made); the whole path comes last.
  std::string walk(path);
  for (std::size_t at = 1; at < walk.size(); ++at) {
    if (walk[at] != '/') continue;
    walk[at] = '\0';
    make_prefix(state, walk.c_str());
    walk[at] = '/';
  }
  make_prefix(state, walk.c_str());

  if (!state.unprivileged) set_attributes(state, path);
  write_log_entry(state, path, "dir", nullptr, nullptr, nullptr, 0);
}
