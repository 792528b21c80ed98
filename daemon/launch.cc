#include "daemon/launch.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "daemon/child.h"
#include "daemon/exit_status.h"
#include "daemon/manager_notify.h"
#include "daemon/options.h"
#include "daemon/output_file.h"
#include "daemon/start_report.h"
#include "daemon/state.h"
#include "daemon/supervise.h"
#include "daemon/syslog_link.h"
#include "daemon/terminal.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/pidfile.h"
#include "platform/standard_streams.h"

namespace {

constexpr mode_t PIDFILE_MODE = 0600;

// Takes the pidfile at `path`, or ends: while another process holds it, or
// when it cannot be had.  A child pidfile already taken is removed.
pidfh* take_pidfile(pidfile_handles* pidfiles, const char* path, const char* what) {
  pid_t other = 0;
  pidfh* handle = pidfile_open(path, PIDFILE_MODE, &other);
  if (handle != nullptr) return handle;
  int saved = errno;
  pidfile_remove(pidfiles->child);
  pidfiles->child = nullptr;
  errno = saved;
  if (errno == EEXIST) {
    report::errx(exit_status::already_running, "process already running, pid: %d",
                 static_cast<int>(other));
  }
  report::err(exit_status::pidfile, "%s ``%s''", what, path);
}

// Whether two paths name one file: the same file where both exist, else the
// same name in the same directory.
bool same_file(const char* first, const char* second) {
  struct stat first_status, second_status;
  bool first_exists = stat(first, &first_status) == 0;
  bool second_exists = stat(second, &second_status) == 0;
  if (first_exists && second_exists) {
    return first_status.st_dev == second_status.st_dev &&
           first_status.st_ino == second_status.st_ino;
  }
  if (first_exists || second_exists) return false;
  auto parent_and_name = [](const char* path, std::string* parent) {
    const char* slash = std::strrchr(path, '/');
    std::string directory =
        slash == nullptr ? "." : std::string(path, slash == path ? 1 : slash - path);
    char* resolved = realpath(directory.c_str(), nullptr);
    *parent = resolved != nullptr ? resolved : directory;
    std::free(resolved);
    return std::string(slash == nullptr ? path : slash + 1);
  };
  std::string first_parent, second_parent;
  std::string first_name = parent_and_name(first, &first_parent);
  std::string second_name = parent_and_name(second, &second_parent);
  return first_name == second_name && first_parent == second_parent;
}

// Paths that cannot work together are refused before anything is opened: a
// pidfile that is the other pidfile, or the output file.
void refuse_shared_paths(const daemon_options& options) {
  const struct {
    const char* option;
    const char* path;
  } paths[] = {{"-p", options.child_pidfile},
               {"-P", options.supervisor_pidfile},
               {"-o", options.output_file}};
  for (size_t first = 0; first < std::size(paths); ++first) {
    for (size_t second = first + 1; second < std::size(paths); ++second) {
      if (paths[first].path == nullptr || paths[second].path == nullptr) continue;
      if (!same_file(paths[first].path, paths[second].path)) continue;
      report::errx(exit_status::usage, "%s and %s name the same file: %s", paths[first].option,
                   paths[second].option, paths[second].path);
    }
  }
}

// The output file, syslog and both pidfiles, before detaching: a refusal is
// still seen by whoever started us.
void open_outputs(daemon_state* state) {
  const daemon_options& options = state->options;
  if (options.output_file != nullptr) {
    // Its directory now, before -c moves the working directory.
    if (output_file_start(state->relay, options) == -1)
      report::err(exit_status::output_file, "%s", options.output_file);
  }
  if (options.send_to_syslog) syslog_open(&state->relay.syslog, options);
  if (options.child_pidfile != nullptr)
    state->pidfiles.child = take_pidfile(&state->pidfiles, options.child_pidfile, "pidfile");
  if (options.supervisor_pidfile != nullptr) {
    state->pidfiles.supervisor =
        take_pidfile(&state->pidfiles, options.supervisor_pidfile, "ppidfile");
  }
}

// The starting process waits on the ready pipe until the detached side has
// written its pidfiles and executed the command, and exits with what it hears.
[[noreturn]] void wait_until_ready(int fd, bool supervise) {
  start_report report;
  int got = read_start_report(fd, &report);
  if (got == -1) report::err(exit_status::failure, "read");
  // Without supervision the end of file is the exec of the command.
  if (got == 0 && !supervise) _exit(exit_status::success);
  if (got == 0) report::errx(exit_status::failure, "the supervisor ended before it was ready");
  if (report.status != exit_status::success) report::errx(report.status, "%s", report.text);
  _exit(exit_status::success);
}

// The working directory and standard streams the options ask for.  -1
// with errno when a step failed, named in *failed.
int settle(const daemon_options& options, const char** failed) {
  *failed = "chdir";
  if (options.chdir_to_root && chdir("/") == -1) return -1;
  if (!options.streams_to_null) return 0;
  *failed = "/dev/null";
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd == -1) return -1;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (dup2(null_fd, fd) == -1) return -1;
  }
  if (null_fd > STDERR_FILENO) close(null_fd);
  return 0;
}

// The detach: a new process in a session of its own, settled as the options
// ask; the starting process stays until that one is ready.  -1 with errno
// when a step failed, named in *failed.
int detach(daemon_state* state, const char** failed) {
  int fds[2];
  *failed = "pipe";
  if (pipe2(fds, O_CLOEXEC) == -1) return -1;
  *failed = "fork";
  pid_t pid = fork();
  if (pid == -1) return -1;
  if (pid > 0) {
    close(fds[1]);
    // The manager's end of file comes with the supervisor's alone.
    close_if_open(state->manager.readiness_fd);
    wait_until_ready(fds[0], state->options.supervise);
  }
  close(fds[0]);
  state->ready_fd = fds[1];
  *failed = "setsid";
  if (setsid() == -1) return -1;
  return settle(state->options, failed);
}

}  // namespace

int daemon_main(int argc, char** argv) {
  // A closed standard stream would hand its number to the output file or a
  // pidfile, which the detach then replaces with the null device for -f.
  if (open_missing_standard_streams() == -1) report::err(exit_status::failure, "/dev/null");
  daemon_state state;
  save_startup_signals(&state.startup);
  parse_options(&state.options, argc, argv);
  refuse_shared_paths(state.options);
  manager_notify_open(&state);
  open_outputs(&state);

  const char* failed = nullptr;
  int settled = state.options.foreground ? settle(state.options, &failed) : detach(&state, &failed);
  if (settled == -1) {
    // Detached, the starting process waits to hear how the start went.
    const char* error = error_text(errno);
    const std::string text = std::string(failed) + ": " + error;
    report_failed_start(state.ready_fd, exit_status::failure, text.c_str());
    daemon_terminate(&state, exit_status::failure);
  }
  if (!state.options.supervise) daemon_exec(&state);

  ignore_other_signals(&state.startup);
  state.supervisor_pid = getpid();
  // From the first id written on: a supervisor that cannot set up its loop
  // must not leave a pidfile naming it once it has gone.
  end_child_on_fatal_error(&state);
  terminal_open(&state);
  pidfile_write(state.pidfiles.supervisor);
  open_event_loop(&state);
  supervise(&state);
}
