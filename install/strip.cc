// The strip step: the program named by STRIPBIN (or "strip", found through
// PATH) run once on the new file in its private directory, waited for,
// judged by its status; its result is checked before anything uses it.
#include "install/strip.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "install/new_file.h"
#include "install/pending.h"
#include "platform/eftype.h"
#include "platform/err.h"

namespace {

// A text built into a PATH_BUFFER_SIZE buffer; one that does not fit is
// refused rather than cut, since a cut name leads somewhere else.
__attribute__((format(printf, 2, 3))) void build_path(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int built = std::vsnprintf(buffer, PATH_BUFFER_SIZE, format, args);
  va_end(args);
  if (built < 0 || static_cast<std::size_t>(built) >= PATH_BUFFER_SIZE)
    report::errc(EX_OSERR, ENAMETOOLONG, "%s", buffer);
}

// The path that leads the strip program into the workspace through our
// descriptor of it; where /proc is not there, the directory's own path.
void choose_program_path(strip_workspace& workspace) {
  char through_descriptor[64];
  std::snprintf(through_descriptor, sizeof through_descriptor, "/proc/self/fd/%d", workspace.fd);
  struct stat reached;
  if (stat(through_descriptor, &reached) == 0 && reached.st_dev == workspace.dev &&
      reached.st_ino == workspace.ino) {
    build_path(workspace.program_path, "%s/%s", through_descriptor, workspace.file_name);
  } else {
    build_path(workspace.program_path, "%s", workspace.file_path);
  }
}

}  // namespace

void open_strip_workspace(const char* to_name, strip_workspace& workspace) {
  make_temp_template(to_name, workspace.path);
  if (mkdtemp(workspace.path) == nullptr) report::err(EX_OSERR, "%s", workspace.path);
  pending().workspace = &workspace;
  // Not close-on-exec: the strip program reaches the directory through it.
  workspace.fd = open(workspace.path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (workspace.fd < 0) report::err(EX_OSERR, "%s", workspace.path);
  struct stat status;
  if (fstat(workspace.fd, &status) != 0) report::err(EX_OSERR, "%s", workspace.path);
  // What mkdtemp made is ours and closed to others; anything else under
  // the name now was put there by someone else.
  if (status.st_uid != geteuid() || (status.st_mode & 07777) != 0700)
    report::errx(EX_OSERR, "%s: replaced by another user", workspace.path);
  workspace.dev = status.st_dev;
  workspace.ino = status.st_ino;

  const char* slash = std::strrchr(to_name, '/');
  workspace.file_name = slash != nullptr ? slash + 1 : to_name;
  build_path(workspace.file_path, "%s/%s", workspace.path, workspace.file_name);
  choose_program_path(workspace);
}

int create_workspace_file(const strip_workspace& workspace) {
  const int fd = openat(workspace.fd, workspace.file_name,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) report::err(EX_OSERR, "%s", workspace.file_path);
  return fd;
}

void clear_strip_workspace(const strip_workspace& workspace) {
  const int listing_fd = dup(workspace.fd);
  if (listing_fd < 0) return;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    (void)close(listing_fd);
    return;
  }
  // The copy shares the directory's read position with the original.
  rewinddir(listing);
  while (const dirent* entry = readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (unlinkat(workspace.fd, name, 0) != 0 && errno == EISDIR)
      (void)unlinkat(workspace.fd, name, AT_REMOVEDIR);
  }
  (void)closedir(listing);
}

void remove_strip_workspace(strip_workspace& workspace) {
  if (workspace.fd >= 0) {
    clear_strip_workspace(workspace);
    // Only while the name still is our directory: someone else's under it
    // is not ours to remove.
    struct stat by_name;
    if (lstat(workspace.path, &by_name) == 0 && by_name.st_dev == workspace.dev &&
        by_name.st_ino == workspace.ino)
      (void)rmdir(workspace.path);
    (void)close(workspace.fd);
    workspace.fd = -1;
  } else if (workspace.path[0] != '\0') {
    (void)rmdir(workspace.path);  // made, but never opened
  }
  workspace.path[0] = '\0';
  if (pending().workspace == &workspace) pending().workspace = nullptr;
}

bool strip_binary(const strip_workspace& workspace, const char* source_path) {
  const char* stripbin = std::getenv("STRIPBIN");
  if (stripbin == nullptr) stripbin = "strip";

  // posix_spawnp takes char* const[]; the texts themselves are not changed.
  char* const target_path = const_cast<char*>(workspace.program_path);
  char* with_source[] = {const_cast<char*>(stripbin), const_cast<char*>("-o"),        target_path,
                         const_cast<char*>("--"),     const_cast<char*>(source_path), nullptr};
  char* in_place[] = {const_cast<char*>(stripbin), target_path, nullptr};
  char** const arguments = source_path != nullptr ? with_source : in_place;

  pid_t child = 0;
  const int spawn_error = posix_spawnp(&child, stripbin, nullptr, nullptr, arguments, environ);
  if (spawn_error != 0) {
    const int status = spawn_error == EAGAIN || spawn_error == ENOMEM ? EX_TEMPFAIL : EX_OSERR;
    report::errc(status, spawn_error, "spawn %s", stripbin);
  }

  int wait_status = 0;
  if (waitpid(child, &wait_status, 0) == -1) report::err(EX_SOFTWARE, "wait");

  if (wait_status != 0) {
    if (source_path != nullptr) return false;  // the caller copies instead
    report::errx(EX_SOFTWARE, "strip command %s failed on %s", stripbin, workspace.file_path);
  }
  return true;
}

int open_stripped_file(const strip_workspace& workspace, const char* to_name) {
  const int fd = openat(workspace.fd, workspace.file_name,
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) report::err(EX_OSERR, "stripping %s", to_name);
  struct stat status;
  if (fstat(fd, &status) != 0) report::err(EX_OSERR, "stripping %s", to_name);
  if (!S_ISREG(status.st_mode)) report::errc(EX_OSERR, EFTYPE, "stripping %s", to_name);
  // Owner and mode are about to be given to this file: it must be one that
  // this process made, not another user's, and no other name may lead to it.
  if (status.st_uid != geteuid())
    report::errx(EX_OSERR, "stripping %s: the stripped file belongs to another user", to_name);
  if (status.st_nlink != 1)
    report::errx(EX_OSERR, "stripping %s: the stripped file has other links", to_name);
  return fd;
}
