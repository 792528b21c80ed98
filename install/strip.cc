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
#include "platform/owners.h"

namespace {

// The path that leads the strip program into the directory through our
// descriptor of it; where /proc is not there, the directory's own path.
// false when it does not fit.
bool choose_program_path(const new_file& file, char* path) {
  char through_descriptor[64];
  std::snprintf(through_descriptor, sizeof through_descriptor, "/proc/self/fd/%d",
                file.strip_directory_fd());
  struct stat reached;
  int built = 0;
  if (stat(through_descriptor, &reached) == 0 && file.is_strip_directory(reached)) {
    built = std::snprintf(path, PATH_BUFFER_SIZE, "%s/%s", through_descriptor,
                          file.name_in_directory());
  } else {
    built = std::snprintf(path, PATH_BUFFER_SIZE, "%s", file.temporary_path().c_str());
  }
  return built >= 0 && static_cast<std::size_t>(built) < PATH_BUFFER_SIZE;
}

// The spawn's settings: a process group of its own (which the clean-up ends
// whole), no signal held but the terminal's background ones, and the strip
// directory's descriptor left open in the program.  A group of its own is a
// background group on the installer's terminal: with SIGTTOU and SIGTTIN
// held, a report written there under stty tostop goes through, and a read
// fails, instead of stopping the program for good.  0, or the error
// (posix_spawn's functions return it and leave errno alone).
int set_up_spawn(const new_file& file, posix_spawnattr_t& attributes,
                 posix_spawn_file_actions_t& actions) {
  if (const int error = posix_spawnattr_init(&attributes); error != 0) return error;
  sigset_t terminal_stops;
  sigemptyset(&terminal_stops);
  sigaddset(&terminal_stops, SIGTTOU);
  sigaddset(&terminal_stops, SIGTTIN);
  (void)posix_spawnattr_setsigmask(&attributes, &terminal_stops);
  (void)posix_spawnattr_setpgroup(&attributes, 0);
  (void)posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  if (const int error = posix_spawn_file_actions_init(&actions); error != 0) {
    (void)posix_spawnattr_destroy(&attributes);
    return error;
  }
  // The directory's descriptor is close-on-exec (strip programs of other
  // files run meanwhile): a dup2 onto itself leaves it open in this one.
  const int directory_fd = file.strip_directory_fd();
  if (const int error = posix_spawn_file_actions_adddup2(&actions, directory_fd, directory_fd);
      error != 0) {
    (void)posix_spawn_file_actions_destroy(&actions);
    (void)posix_spawnattr_destroy(&attributes);
    return error;
  }
  return 0;
}

// Starts the strip program with arguments, its id recorded in file at once
// so that a termination signal ends it; -1 with the failure recorded.
pid_t start_strip_program(new_file& file, const char* stripbin, char** arguments,
                          job_failure& failure) {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (const int error = set_up_spawn(file, attributes, actions); error != 0)
    return failc(failure, STATUS_TRY_AGAIN, error, "spawn %s", stripbin);
  pid_t child = 0;
  int spawn_error = 0;
  {
    const live_set_held held;
    spawn_error = held.closing()
                      ? ECANCELED
                      : posix_spawnp(&child, stripbin, &actions, &attributes, arguments, environ);
    if (spawn_error == 0) file.set_strip_program(held, child);
  }
  (void)posix_spawn_file_actions_destroy(&actions);
  (void)posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    const int status =
        spawn_error == EAGAIN || spawn_error == ENOMEM ? STATUS_TRY_AGAIN : STATUS_SYSTEM;
    return failc(failure, status, spawn_error, "spawn %s", stripbin);
  }
  return child;
}

// Waits for the strip program to end; its id is forgotten before it is
// reaped, so that a clean-up meanwhile never signals an id (or group) that
// may be another process's by then.  Its wait status, or -1 with errno.
int wait_for_strip_program(new_file& file, pid_t child) {
  siginfo_t ended{};
  const int waited = waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT);
  const int saved = errno;
  {
    const live_set_held held;
    if (waited == 0) file.set_strip_program(held, -1);
  }
  errno = saved;
  if (waited != 0) return -1;
  int wait_status = 0;
  if (waitpid(child, &wait_status, 0) != child) return -1;
  return wait_status;
}

// Whether the program left anything at its output; an error other than
// "no such file" is left to the opening of the result to report.
bool made_an_output(const new_file& file) {
  struct stat output;
  if (fstatat(file.strip_directory_fd(), file.name_in_directory(), &output,
              AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  return errno != ENOENT;
}

}  // namespace

strip_result strip_binary(new_file& file, const char* stripbin, const char* source_path,
                          job_failure& failure) {
  char target_path[PATH_BUFFER_SIZE];
  if (!choose_program_path(file, target_path)) {
    failc(failure, STATUS_SYSTEM, ENAMETOOLONG, "%s", file.place().path);
    return strip_result::failed;
  }

  // posix_spawnp takes char* const[]; the texts themselves are not changed.
  char* with_source[] = {const_cast<char*>(stripbin), const_cast<char*>("-o"),        target_path,
                         const_cast<char*>("--"),     const_cast<char*>(source_path), nullptr};
  char* in_place[] = {const_cast<char*>(stripbin), target_path, nullptr};
  const pid_t child =
      start_strip_program(file, stripbin, source_path != nullptr ? with_source : in_place, failure);
  if (child < 0) return strip_result::failed;

  const int wait_status = wait_for_strip_program(file, child);
  if (wait_status == -1) {
    fail(failure, STATUS_INTERNAL, "wait");
    return strip_result::failed;
  }

  if (wait_status == 0 && source_path != nullptr && !made_an_output(file))
    return strip_result::nothing_to_strip;
  if (wait_status == 0) return strip_result::stripped;
  if (source_path != nullptr) return strip_result::source_refused;
  failx(failure, STATUS_INTERNAL, "strip command %s failed on %s", stripbin, file.place().path);
  return strip_result::failed;
}

int open_stripped_file(const new_file& file, const char* to_name, job_failure& failure) {
  unique_fd fd(openat(file.strip_directory_fd(), file.name_in_directory(),
                      O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(failure, STATUS_SYSTEM, "stripping %s", to_name);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return fail(failure, STATUS_SYSTEM, "stripping %s", to_name);
  if (!S_ISREG(status.st_mode))
    return failc(failure, STATUS_SYSTEM, EFTYPE, "stripping %s", to_name);
  // Owner and mode are about to be given to this file: it must be one that
  // this process made, not another user's, and no other name may lead to it.
  if (status.st_uid != geteuid())
    return failx(failure, STATUS_SYSTEM, "stripping %s: the stripped file belongs to another user",
                 to_name);
  if (status.st_nlink != 1)
    return failx(failure, STATUS_SYSTEM, "stripping %s: the stripped file has other links",
                 to_name);
  return fd.release();
}
