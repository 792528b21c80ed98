// The strip step: the strip program (--strip-program, STRIPBIN or "strip",
// found through PATH) run once on the new file in its private directory,
// waited for and judged by its status; its result is checked before
// anything uses it.
#include "install/strip.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "install/exit_status.h"
#include "platform/eftype.h"
#include "platform/err.h"

namespace {

// The path that leads the strip program into the directory through our
// descriptor of it; where /proc is not there, the directory's own path.
// false when it does not fit.
bool choose_program_path(const new_file& file, char* path) {
  char through_descriptor[64];
  std::snprintf(through_descriptor, sizeof through_descriptor, "/proc/self/fd/%d",
                file.directory_fd);
  struct stat reached;
  int built = 0;
  if (stat(through_descriptor, &reached) == 0 && reached.st_dev == file.directory_dev &&
      reached.st_ino == file.directory_ino) {
    built = std::snprintf(path, PATH_BUFFER_SIZE, "%s/%s", through_descriptor, file.file_name);
  } else {
    built = std::snprintf(path, PATH_BUFFER_SIZE, "%s", new_file_name(file).c_str());
  }
  return built >= 0 && static_cast<std::size_t>(built) < PATH_BUFFER_SIZE;
}

// Starts the strip program with arguments, its id recorded in file at once
// so that a termination signal ends it; it starts with no signal held.
pid_t start_strip_program(new_file& file, const char* stripbin, char** arguments) {
  posix_spawnattr_t attributes;
  // These return their error and leave errno alone.
  if (const int error = posix_spawnattr_init(&attributes); error != 0)
    report::errc(STATUS_TRY_AGAIN, error, "spawn %s", stripbin);
  sigset_t none;
  sigemptyset(&none);
  (void)posix_spawnattr_setsigmask(&attributes, &none);
  (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // The directory's descriptor is close-on-exec (strip programs of other
  // files run meanwhile): a dup2 onto itself leaves it open in this one.
  posix_spawn_file_actions_t actions;
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0)
    report::errc(STATUS_TRY_AGAIN, error, "spawn %s", stripbin);
  if (const int error =
          posix_spawn_file_actions_adddup2(&actions, file.directory_fd, file.directory_fd);
      error != 0)
    report::errc(STATUS_TRY_AGAIN, error, "spawn %s", stripbin);
  pid_t child = 0;
  int spawn_error = 0;
  {
    const termination_signals_held held;
    refuse_new_files_when_ending();
    spawn_error = posix_spawnp(&child, stripbin, &actions, &attributes, arguments, environ);
    if (spawn_error == 0) file.strip_program = child;
  }
  (void)posix_spawn_file_actions_destroy(&actions);
  (void)posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    const int status =
        spawn_error == EAGAIN || spawn_error == ENOMEM ? STATUS_TRY_AGAIN : STATUS_SYSTEM;
    report::errc(status, spawn_error, "spawn %s", stripbin);
  }
  return child;
}

}  // namespace

bool strip_binary(new_file& file, const char* stripbin, const char* source_path) {
  char target_path[PATH_BUFFER_SIZE];
  if (!choose_program_path(file, target_path))
    report::errc(STATUS_SYSTEM, ENAMETOOLONG, "%s", new_file_name(file).c_str());

  // posix_spawnp takes char* const[]; the texts themselves are not changed.
  char* with_source[] = {const_cast<char*>(stripbin), const_cast<char*>("-o"),        target_path,
                         const_cast<char*>("--"),     const_cast<char*>(source_path), nullptr};
  char* in_place[] = {const_cast<char*>(stripbin), target_path, nullptr};
  const pid_t child =
      start_strip_program(file, stripbin, source_path != nullptr ? with_source : in_place);

  int wait_status = 0;
  const pid_t waited = waitpid(child, &wait_status, 0);
  {
    const termination_signals_held held;
    if (waited == child) file.strip_program = -1;
  }
  if (waited == -1) report::err(STATUS_INTERNAL, "wait");

  if (wait_status != 0) {
    if (source_path != nullptr) return false;  // the caller copies instead
    report::errx(STATUS_INTERNAL, "strip command %s failed on %s", stripbin,
                 new_file_name(file).c_str());
  }
  return true;
}

int open_stripped_file(const new_file& file, const char* to_name) {
  const int fd = openat(file.directory_fd, file.file_name,
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) report::err(STATUS_SYSTEM, "stripping %s", to_name);
  struct stat status;
  if (fstat(fd, &status) != 0) report::err(STATUS_SYSTEM, "stripping %s", to_name);
  if (!S_ISREG(status.st_mode)) report::errc(STATUS_SYSTEM, EFTYPE, "stripping %s", to_name);
  // Owner and mode are about to be given to this file: it must be one that
  // this process made, not another user's, and no other name may lead to it.
  if (status.st_uid != geteuid())
    report::errx(STATUS_SYSTEM, "stripping %s: the stripped file belongs to another user", to_name);
  if (status.st_nlink != 1)
    report::errx(STATUS_SYSTEM, "stripping %s: the stripped file has other links", to_name);
  return fd;
}
