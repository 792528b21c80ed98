// The supervisor's one record of configuration and run-time state, and the
// constants its parts share.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/event_loop.h"

struct pidfh;

// Values of daemon_state::run_state.
constexpr int RUN_DIRECT = 0;       // no supervision: the process becomes the command
constexpr int RUN_SUPERVISING = 1;  // supervision asked for; in the loop: a child runs
constexpr int RUN_STOPPING = 2;     // SIGTERM seen: the child was told, no restart
constexpr int RUN_NO_CHILD = 3;     // the child has ended or could not be started

// The output file, as opened at the start and again on SIGHUP.
constexpr int OUTPUT_FILE_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// Texts and command_argv point into the argument vector; nothing is copied
// or freed.
struct daemon_state {
  int pipe_fd[2] = {-1, -1};  // read end, write end of the child's output pipe
  char** command_argv = nullptr;
  const char* child_pidfile = nullptr;
  const char* supervisor_pidfile = nullptr;
  const char* output_file = nullptr;
  const char* syslog_tag = "daemon";
  const char* title = nullptr;
  const char* user = nullptr;
  pidfh* supervisor_pidfile_handle = nullptr;
  pidfh* child_pidfile_handle = nullptr;
  int run_state = RUN_DIRECT;
  pid_t child_pid = 0;
  pid_t supervisor_pid = 0;  // the supervisor itself, once detached
  int daemon_nochdir = 1;
  event_loop loop;  // the supervisor's, open while it supervises
  int restart_delay_secs = 1;
  int output_mask = 3;       // bit 1: standard output, bit 2: standard error
  int syslog_priority = 5;   // LOG_NOTICE
  int syslog_facility = 24;  // LOG_DAEMON
  int daemon_noclose = 1;
  int output_file_fd = -1;
  bool restart_enabled = false;
  bool send_to_syslog = false;
  bool reopen_on_sighup = false;
};

// Closes one of the state's descriptors, if open, and marks it closed.
inline void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}
