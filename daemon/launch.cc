#include "daemon/launch.h"

#include <errno.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include "daemon/child.h"
#include "daemon/exit_status.h"
#include "daemon/options.h"
#include "daemon/state.h"
#include "daemon/supervise.h"
#include "daemon/syslog_link.h"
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

// The output file, syslog and both pidfiles, before detaching: a refusal is
// still seen by whoever started us.
void open_outputs(daemon_state* state) {
  const daemon_options& options = state->options;
  if (options.output_file != nullptr) {
    state->relay.output_file_fd = open(options.output_file, OUTPUT_FILE_FLAGS, OUTPUT_FILE_MODE);
    if (state->relay.output_file_fd == -1) report::err(exit_status::output_file, "open");
  }
  if (options.send_to_syslog) syslog_open(&state->relay.syslog, options);
  if (options.child_pidfile != nullptr)
    state->pidfiles.child = take_pidfile(&state->pidfiles, options.child_pidfile, "pidfile");
  if (options.supervisor_pidfile != nullptr) {
    state->pidfiles.supervisor =
        take_pidfile(&state->pidfiles, options.supervisor_pidfile, "ppidfile");
  }
}

}  // namespace

int daemon_main(int argc, char** argv) {
  // A closed standard stream would hand its number to the output file or a
  // pidfile, which daemon() then replaces with the null device for -f.
  if (open_missing_standard_streams() == -1) report::err(exit_status::failure, "/dev/null");
  daemon_state state;
  save_startup_signals(&state.startup);
  parse_options(&state.options, argc, argv);
  open_outputs(&state);

  if (daemon(state.options.chdir_to_root ? 0 : 1, state.options.streams_to_null ? 0 : 1) == -1) {
    report::warn("daemon");
    daemon_terminate(&state);
  }
  if (!state.options.supervise) daemon_exec(&state);

  // A reader of our standard output that goes away, or an output file that
  // is a FIFO without reader, must cost that output only, not the supervisor
  // (which would leave its child and pidfiles behind).
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) report::err(exit_status::failure, "signal");
  state.supervisor_pid = getpid();
  pidfile_write(state.pidfiles.supervisor);
  open_event_loop(&state);
  supervise(&state);
}
