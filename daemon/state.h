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
#include <vector>

#include "platform/event_loop.h"
#include "platform/notify_socket.h"
#include "platform/nowait_write.h"
#include "platform/oom.h"
#include "platform/process_tree.h"

struct pidfh;

// Bits of the output mask (-m): the command's streams the relay takes.
constexpr int OUTPUT_STDOUT = 1 << 0;
constexpr int OUTPUT_STDERR = 1 << 1;
constexpr int OUTPUT_BOTH = OUTPUT_STDOUT | OUTPUT_STDERR;

// Size of the relay's line buffer; a piece holds at most LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;

// The most old output files --output-keep takes.
constexpr int OUTPUT_KEEP_MAX = 1000;

// Read ends the relay keeps at once: the running child's and those that
// processes it left behind still hold.
constexpr int OUTPUT_PIPES_MAX = 16;

// Bits of an output pipe's outputs: where its lines go.
constexpr int FEEDS_SYSLOG = 1 << 0;
constexpr int FEEDS_STREAM = 1 << 1;  // the output file or standard output

// The most bytes an output keeps for its reader while it cannot take them:
// the relay reads no pipe that feeds an output holding any, and reads no
// more at once than an empty queue can take, so a queue holds about one
// read's output.
constexpr size_t OUTPUT_QUEUE_SIZE = 1024 * 1024;

// The timers of the supervisor's loop.
constexpr int RESTART_TIMER = 0;  // the delay before the next start
constexpr int STOP_TIMER = 1;     // the stop timeout, from SIGTERM to SIGKILL; the last relaying
constexpr int STALL_TIMER = 2;    // --output-stall: an output stuck that long loses its lines
constexpr int SCAN_TIMER = 3;     // a stop with --stop-group: the next look for processes left
static_assert(SCAN_TIMER < EVENT_LOOP_TIMERS, "the loop has a timer for each");

// A block from allocate_io_buffer, freed with std::free.
struct io_block_free {
  void operator()(char* block) const { std::free(block); }
};
using io_block = std::unique_ptr<char, io_block_free>;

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
  uint64_t output_max_size = 0;  // --output-max-size; 0: the file is never rotated
  int output_keep = 5;           // --output-keep: old files kept beside it
  int output_stall_secs = -1;    // --output-stall; -1: an output is waited for however long
  int readiness_fd = -1;         // --ready-fd; -1: none
  bool keep_notify_socket = false;  // the command gets NOTIFY_SOCKET, tells its readiness itself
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
  int feeds = 0;          // FEEDS_ bits: the outputs that hold its reading while stuck
  bool skipped = false;   // left unread for a stuck output: watched again once it is not
  char partial[LBUF_SIZE - 1];
};

// Lines an output could not take, counted from the first loss until the
// output works again: reported once at each end.
struct output_loss {
  uint64_t lines = 0;
  int64_t since_ns = 0;  // CLOCK_MONOTONIC of the first loss
  int error = 0;         // the error the last report named
  bool losing = false;
};

// The bytes an output has not taken yet, in order: [begin, end) of `data`
// (OUTPUT_QUEUE_SIZE bytes, allocated when first needed).  For datagrams
// each message is kept whole, its length before it.
struct output_queue {
  io_block data;
  size_t begin = 0;
  size_t end = 0;
};

// One output written without ever waiting for its reader, and what it
// still has to take.  It owns `fd` where `owns_fd` says so, and the queue.
// While its queue holds bytes and it is not dropping, the output is stuck:
// the pipes that feed it are not read, and the loop watches `fd` for room.
struct output_writer {
  int fd = -1;
  nowait_kind kind = nowait_kind::unknown;  // unknown: written as it is (the output file's)
  bool owns_fd = false;
  bool datagrams = false;  // each message sent whole, or not at all
  bool waits = false;      // --output-stall is not 0: what it cannot take now is kept
  bool dropping = true;    // refused lines are lost (not waits, or stuck past --output-stall)
  bool watched = false;    // the loop reports `fd` once it has room
  int64_t stuck_ns = 0;    // CLOCK_MONOTONIC since it last took something while stuck; 0: not stuck
  output_queue queue;
};

// The output file of -o now in use, and what the relay knows of it from its
// own writes, so that a write costs no other system call.  Its descriptor
// is `writer.fd` (-1: no file); output_file_close closes it.
struct output_file {
  bool length_known = false;  // learnt with fstat at the first write
  bool regular = false;       // a regular file: what it cannot take can be cut back off
  uint64_t length = 0;        // bytes in the file
  uint64_t tail = 0;          // of them, after its last newline
  bool skipping = false;      // the rest of a line that was taken back is dropped too
  uint64_t rotate_from = 0;   // after a failed rotation: the length of the next try
  output_writer writer;       // the file, and what a pipe or FIFO without room has not taken yet
  output_loss loss;
};

// Where the output file lives, fixed at the start: its directory, held open
// so that -c and a parent renamed later change nothing, the file's name in
// it, and whose files may be taken there besides the supervisor's own (the
// -u user's).  The record owns the directory's descriptor.
struct output_place {
  int dir_fd = -1;
  const char* name = nullptr;  // the last component of -o, in the argument vector
  bool service_user = false;   // service_uid holds the -u user's id
  uid_t service_uid = 0;
};

// The connection to syslog, made once and kept; made again only after it
// broke, and then at most once a second.
struct syslog_link {
  output_writer connection;  // the socket, while connected, and the messages it has to take
  bool stream = false;       // the socket is a stream: messages end with a zero byte
  const char* tag = "daemon";
  int facility = LOG_DAEMON;
  pid_t pid = 0;                // the sender's, learnt at the first line (after detaching)
  int error = 0;                // why the connection is down, while it is
  int64_t retry_ns = 0;         // CLOCK_MONOTONIC: no new connection before
  long long stamp_second = -1;  // the second `stamp` shows
  char stamp[16] = {};          // "Mmm dd hh:mm:ss", local time, as syslog's
  output_loss loss;
};

// The supervisor's standard output, written without ever waiting.
struct stdout_link {
  output_writer writer;  // opened at the first write
  output_loss loss;
};

// The relay's pipes, where their lines go, and its buffers (allocated with
// the first pipe).
struct relay_state {
  uint64_t pipes_opened = 0;
  uint64_t pipes_let_go = 0;  // pipes still held by left-overs, let go for room
  output_pipe pipes[OUTPUT_PIPES_MAX];
  io_block read_area;     // each read, with the pipe's unfinished line before it
  io_block compose_area;  // output with stamps or cut at zero bytes, put together
  output_file file;       // the file of -o now in use
  output_place place;     // where it is opened again
  syslog_link syslog;
  stdout_link out;
  size_t read_size = 0;      // bytes one read takes: what an empty queue holds of its output
  bool stall_timed = false;  // STALL_TIMER runs for a stuck output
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
  int last_signal = 0;            // the signal that ended the last, 0 when it exited
  int fork_error = 0;             // errno of the last start's failed fork, else 0
  output_pipe* output = nullptr;  // the relay's record of its output pipe, while it runs
  int64_t started_ns = 0;         // CLOCK_MONOTONIC
};

struct restart_policy {
  bool enabled = false;     // from the options; off once a stop is asked for
  int next_delay_secs = 0;  // the delay before the next start; 0: none chosen yet
  int restarts = 0;         // starts after the first
};

// What the service manager is told of the service: systemd through its
// notification socket, s6 and others through a descriptor.
struct manager_link {
  notify_socket socket;       // no descriptor: no NOTIFY_SOCKET to send to
  bool send_failed = false;   // a send failed and was reported: later failures are not
  bool told_started = false;  // the first start has been told
  int readiness_fd = -1;      // --ready-fd, until its newline is written
};

// A stop with --stop-group: every process below the supervisor is sent
// SIGTERM once, and SIGKILL after the stop timeout, and the stop lasts
// until none of them is left.
struct job_sweep {
  bool active = false;               // the stop has begun
  bool killing = false;              // the stop timeout passed: whatever is found gets SIGKILL
  bool finished = false;             // the last look found none left
  bool scan_failed = false;          // the failure of /proc was reported
  pid_t group = 0;                   // the command's group, sent SIGTERM at once; 0: none ran
  unsigned long long began = 0;      // when the stop began, as process_entry::started counts
  std::vector<process_entry> found;  // the last look's processes
  std::vector<process_entry> sent;   // those the stop has signalled so far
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
  manager_link manager;
  run_state run = run_state::no_child;
  bool stop_requested = false;  // SIGTERM seen: the end comes with the child's
  pid_t supervisor_pid = 0;     // the supervisor itself, once detached
  int ready_fd = -1;            // to the starting process, until the start is done
  int terminal_fd = -1;         // the controlling terminal the command is given, if any
  job_sweep jobs;
};

// Closes one of the state's descriptors, if open, and marks it closed.
inline void close_if_open(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}
