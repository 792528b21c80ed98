// The supervisor's one record of configuration and run-time state, and the
// constants its parts share.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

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

// Size of the relay's line buffer; a piece holds at most LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;

// Read ends the relay keeps at once: the running child's and those that
// processes it left behind still hold.
constexpr int OUTPUT_PIPES_MAX = 16;

// The read end of one child's output pipe and the line it has begun.  Each
// pipe has its own, so that the lines of two never mix within a line.
struct output_pipe {
  int fd = -1;            // -1: the record is free
  uint64_t serial = 0;    // order of opening: the lowest is the oldest
  size_t held = 0;        // bytes of an unfinished line in `partial`
  bool mid_line = false;  // a piece of the current line was passed on already
  char partial[LBUF_SIZE - 1];
};

// Texts and command_argv point into the argument vector; nothing is copied
// or freed.
struct daemon_state {
  // Read end (also in `pipes`) of the running child's output pipe; the
  // write end only between pipe and fork.
  int pipe_fd[2] = {-1, -1};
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
  int restart_max_delay_secs = 0;  // 0: no back-off
  int restart_delay_now = 0;       // the delay before the next start; 0: none yet
  int64_t child_started_ns = 0;    // CLOCK_MONOTONIC
  int stop_timeout_secs = 0;       // 0: wait for the child however long it takes
  int output_mask = 3;             // bit 1: standard output, bit 2: standard error
  int syslog_priority = 5;         // LOG_NOTICE
  int syslog_facility = 24;        // LOG_DAEMON
  int daemon_noclose = 1;
  int output_file_fd = -1;
  bool restart_enabled = false;
  bool send_to_syslog = false;
  bool reopen_on_sighup = false;
  bool timestamps = false;
  bool stop_requested = false;  // SIGTERM seen: the end comes with the child's
  uint64_t pipes_opened = 0;
  output_pipe pipes[OUTPUT_PIPES_MAX];
};

// Closes one of the state's descriptors, if open, and marks it closed.
inline void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}
