// The daemon supervisor: runs one command detached from the terminal and,
// when asked to, supervises it: relays its output line by line, keeps
// pidfiles, forwards SIGTERM, reopens the output file on SIGHUP and restarts
// the command after a delay.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "platform/event_loop.h"

struct pidfh;

// Values of daemon_state::run_state.
constexpr int RUN_DIRECT = 0;       // no supervision: the process becomes the command
constexpr int RUN_SUPERVISING = 1;  // supervision asked for; in the loop: a child runs
constexpr int RUN_STOPPING = 2;     // SIGTERM seen: the child was told, no restart
constexpr int RUN_NO_CHILD = 3;     // the child has ended or could not be started

// Size of the relay's line buffer; a piece holds at most LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;

// The one record of configuration and run-time state.  Texts and
// command_argv point into the argument vector; nothing is copied or freed.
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

// One entry of the syslog name tables; each table ends with {nullptr, -1}.
struct syslog_name {
  const char* name;
  int value;
};

extern const syslog_name syslog_facility_table[25];
extern const syslog_name syslog_priority_table[13];

// Value for `name` in `table`, or -1 when it is not there.
int syslog_lookup(const syslog_name* table, const char* name);

// The synopsis and the option help, as printed by print_usage.
extern const std::string_view daemon_synopsis;
extern const std::string_view daemon_option_help;

// Writes synopsis and option help to standard error and exits with `status`.
[[noreturn]] void print_usage(int status);

// Reads the options into `state` (which holds the defaults).  Bad input ends
// the process with the matching message and status.
void parse_options(daemon_state* state, int argc, char** argv);

// The whole program after the process title was prepared.
int daemon_main(int argc, char** argv);

// Becomes the command: child pidfile, user, environment, signal state, exec.
[[noreturn]] void daemon_exec(daemon_state* state);

// Releases everything, removes both pidfiles and exits with status 1.
[[noreturn]] void daemon_terminate(daemon_state* state);

// Supervision.
void open_event_loop(daemon_state* state);  // watching HUP, TERM and CHLD
void start_child(daemon_state* state);
void daemon_eventloop(daemon_state* state);
void daemon_sleep(daemon_state* state);
void reopen_output_file(daemon_state* state);

// The relay: reads once from `fd` and passes on every complete line.  True
// while more may follow, false at end of file or on a read error.
bool listen_child(int fd, daemon_state* state);
// Sends one piece to syslog, the output file and/or standard output.
void do_output(const char* data, size_t len, daemon_state* state);
// Relays all that is ready in `fd` now (the pipe holds no bytes afterwards,
// or a budget of reads was used up and its watch re-armed).
void relay_ready_output(int fd, daemon_state* state);
// Has the loop report `fd` when it becomes readable (again).
void watch_output(daemon_state* state, int fd);

// How syslog lines leave the process; tests point it elsewhere.
using syslog_function = void (*)(int priority, const char* format, ...);
extern syslog_function relay_syslog;

// Bytes of an unfinished line held by the relay.
size_t relay_held_bytes();
