// The supervisor's one state record, made of records by concern, and the
// constants its parts share.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/event_loop.h"
#include "platform/oom.h"

struct pidfh;

// Bits of the output mask (-m): the command's streams the relay takes.
constexpr int OUTPUT_STDOUT = 1 << 0;
constexpr int OUTPUT_STDERR = 1 << 1;
constexpr int OUTPUT_BOTH = OUTPUT_STDOUT | OUTPUT_STDERR;

// The output file, as opened at the start and again on SIGHUP.
constexpr int OUTPUT_FILE_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// Size of the relay's line buffer; a piece holds at most LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;

// Read ends the relay keeps at once: the running child's and those that
// processes it left behind still hold.
constexpr int OUTPUT_PIPES_MAX = 16;

// The timers of the supervisor's loop.
constexpr int RESTART_TIMER = 0;  // the delay before the next start
constexpr int STOP_TIMER = 1;     // the stop timeout, from SIGTERM to SIGKILL
static_assert(STOP_TIMER < EVENT_LOOP_TIMERS, "the loop has a timer for each");

// What the command line says; read only once parsed.  Texts and
// command_argv point into the argument vector; nothing is copied or freed.
struct daemon_options {
  char** command_argv = nullptr;
  const char* child_pidfile = nullptr;
  const char* supervisor_pidfile = nullptr;
  const char* output_file = nullptr;
  const char* syslog_tag = "daemon";
  const char* title = nullptr;
  const char* user = nullptr;
  bool supervise = false;         // an option asks for a supervisor to stay
  bool foreground = false;        // no detach: stay the caller's child
  bool stop_group = false;        // the command leads a process group, which is signalled
  bool chdir_to_root = false;     // -c
  bool streams_to_null = false;   // -f: standard streams onto the null device
  bool reopen_on_sighup = false;  // -H
  bool send_to_syslog = false;
  bool timestamps = false;
  bool restart = false;  // -r or -R
  int restart_delay_secs = 1;
  int restart_max_delay_secs = 0;  // 0: no back-off
  int stop_timeout_secs = 0;       // 0: wait for the child however long it takes
  int output_mask = OUTPUT_BOTH;
  int syslog_priority = LOG_NOTICE;
  int syslog_facility = LOG_DAEMON;
};

// The signals the supervisor's loop serves.  They are blocked from the start,
// so that none is lost, nor acts by its default, before the loop reads it.
constexpr int SERVED_SIGNALS[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGCHLD};

// The signal state we were started with; every command gets it back.
struct startup_signals {
  sigset_t mask = {};
  sigset_t changed = {};  // signals whose action was changed, the old one in `actions`
  struct sigaction actions[NSIG] = {};
};

struct pidfile_handles {
  pidfh* child = nullptr;
  pidfh* supervisor = nullptr;
};

// The read end of one output pipe and the line it has begun.  Each pipe has
// its own, so that the lines of two never mix within a line.  The record
// owns the read end.
struct output_pipe {
  int fd = -1;            // -1: the record is free
  uint64_t serial = 0;    // order of opening: the lowest is the oldest
  size_t held = 0;        // bytes of an unfinished line in `partial`
  bool mid_line = false;  // a piece of the current line was passed on already
  char partial[LBUF_SIZE - 1];
};

// How syslog lines leave the process; tests point it elsewhere.
using syslog_function = void (*)(int priority, const char* format, ...);

// A block from allocate_io_buffer, freed with it.
struct io_block_free {
  void operator()(char* block) const { std::free(block); }
};
using io_block = std::unique_ptr<char, io_block_free>;

// The relay's pipes, where their lines go besides syslog, and its buffers
// (allocated with the first pipe).
struct relay_state {
  int output_file_fd = -1;
  uint64_t pipes_opened = 0;
  output_pipe pipes[OUTPUT_PIPES_MAX];
  io_block read_area;     // each read, with the pipe's unfinished line before it
  io_block compose_area;  // output with stamps or cut at zero bytes, put together
  syslog_function syslog = ::syslog;
};

// Whether a child of the supervisor runs.
enum class run_state {
  no_child,  // none runs: not started yet, ended, or its fork failed
  running,   // one runs
  stopping,  // one runs and was sent SIGTERM
};

// The current child.
struct child_process {
  pid_t pid = 0;                  // 0: none started yet; -1: it has ended
  int write_end = -1;             // of its output pipe, between pipe and fork only
  int exec_report_fd = -1;        // in the first child: tells the supervisor a failed exec
  bool started_once = false;      // a child has executed the command
  int last_status = 0;            // of the last to end: its exit status, or 128 + signal
  output_pipe* output = nullptr;  // the relay's record of its output pipe, while it runs
  int64_t started_ns = 0;         // CLOCK_MONOTONIC
};

struct restart_policy {
  bool enabled = false;     // from the options; off once a stop is asked for
  int next_delay_secs = 0;  // the delay before the next start; 0: none chosen yet
};

struct daemon_state {
  daemon_options options;
  startup_signals startup;
  oom_score oom;  // the supervisor's own, before it protected itself
  pidfile_handles pidfiles;
  relay_state relay;
  event_loop loop;  // the supervisor's, open while it supervises
  child_process child;
  restart_policy restart;
  run_state run = run_state::no_child;
  bool stop_requested = false;  // SIGTERM seen: the end comes with the child's
  pid_t supervisor_pid = 0;     // the supervisor itself, once detached
  int ready_fd = -1;            // to the starting process, until the start is done
};

// Closes one of the state's descriptors, if open, and marks it closed.
inline void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}
