#include "daemon/relay.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "daemon/assert.h"
#include "daemon/checked_clock.h"
#include "daemon/exit_status.h"
#include "daemon/output_file.h"
#include "daemon/output_writer.h"
#include "daemon/stdout_link.h"
#include "daemon/syslog_link.h"
#include "platform/err.h"
#include "platform/io_buffer.h"

namespace {

constexpr size_t PIECE_MAX = LBUF_SIZE - 1;
constexpr size_t PAGE = 4096;
static_assert(PIECE_MAX < PAGE, "an unfinished line fits in the page before a read");

// Each read lands on a page boundary, the pipe's unfinished line is put in
// the page just before it.
constexpr size_t READ_AREA_SIZE = PAGE + RELAY_READ_SIZE;

// Room for all that one read can bring, each byte a line with a stamp of its
// own.
constexpr size_t COMPOSE_AREA_SIZE = (PIECE_MAX + RELAY_READ_SIZE) * (STAMP_SIZE + 1);

// Where the lines go besides syslog: the output file, or standard output
// when neither syslog nor a file takes them.
enum class stream_target { none, file, standard_output };

// The share of the output file or of standard output in what one read
// brought, collected for one write.
struct stream_output {
  stream_target target = stream_target::none;
  bool stamps = false;
  bool cut_at_nul = false;       // standard output ends a line at a zero byte, its newline kept
  bool composed = false;         // stamps or the cut: the bytes are copied into `compose`
  char* compose = nullptr;       // the relay's compose area
  const char* direct = nullptr;  // else they are written where they lie, from here
  size_t length = 0;
  char stamp[STAMP_SIZE + 1] = {};
};

void take_stamp(char* out) {
  timespec now{};
  // Cannot fail for this clock; the epoch would show it did.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) report::try_warn("clock_gettime");
  format_stamp(now.tv_sec, now.tv_nsec, out);
}

stream_output stream_of(const daemon_options& options, const relay_state& relay) {
  stream_output out;
  if (relay.file.writer.fd >= 0) {
    out.target = stream_target::file;
  } else if (!options.streams_to_null && !options.send_to_syslog) {
    out.target = stream_target::standard_output;
    out.cut_at_nul = true;
  }
  out.stamps = out.target != stream_target::none && options.timestamps;
  out.composed = out.stamps || out.cut_at_nul;
  out.compose = relay.compose_area.get();
  if (out.stamps) take_stamp(out.stamp);
  return out;
}

void stream_flush(stream_output* out, relay_state& relay, const daemon_options& options) {
  if (out->length == 0) return;
  const char* data = out->composed ? out->compose : out->direct;
  if (out->target == stream_target::file) {
    output_file_write(relay, options, data, out->length);
  } else {
    stdout_write(&relay.out, data, out->length);
  }
  out->length = 0;
}

void stream_add(stream_output* out, const char* data, size_t len, bool starts_line) {
  if (out->target == stream_target::none) return;
  if (!out->composed) {
    // Pieces of one read follow one another where they lie.
    DAEMON_ASSERT(out->length == 0 || out->direct + out->length == data);
    if (out->length == 0) out->direct = data;
    out->length += len;
    return;
  }
  char* at = out->compose + out->length;
  if (out->stamps && starts_line) {
    std::copy_n(out->stamp, STAMP_SIZE, at);
    at += STAMP_SIZE;
  }
  bool cut = false;
  if (out->cut_at_nul) {
    const void* nul = memchr(data, '\0', len);
    cut = nul != nullptr && data[len - 1] == '\n';
    if (nul != nullptr) len = static_cast<size_t>(static_cast<const char*>(nul) - data);
  }
  memcpy(at, data, len);
  at += len;
  if (cut) *at++ = '\n';  // the line still ends
  out->length = static_cast<size_t>(at - out->compose);
}

// One piece to syslog and to the stream.
void do_output(relay_state& relay, const daemon_options& options, output_pipe* pipe,
               const char* data, size_t len, stream_output* out) {
  DAEMON_ASSERT(len > 0 && len <= PIECE_MAX);
  if (options.send_to_syslog) syslog_line(&relay.syslog, options.syslog_priority, data, len);
  bool ends_line = data[len - 1] == '\n';
  // Each piece of a line too long for one is a write of its own.
  if (!ends_line) stream_flush(out, relay, options);
  stream_add(out, data, len, !pipe->mid_line);
  if (!ends_line) stream_flush(out, relay, options);
  pipe->mid_line = !ends_line;
}

// Length of the piece that starts at `at`: a line with its newline, or
// PIECE_MAX bytes of a longer one; without `one_line`, as many whole lines
// as PIECE_MAX bytes hold.  0 when what is left is an unfinished line.
size_t next_piece(const char* at, const char* end, bool one_line) {
  size_t window = std::min(static_cast<size_t>(end - at), PIECE_MAX);
  const void* newline = one_line ? memchr(at, '\n', window) : memrchr(at, '\n', window);
  if (newline != nullptr) return static_cast<size_t>(static_cast<const char*>(newline) - at) + 1;
  return window == PIECE_MAX ? PIECE_MAX : 0;
}

// Passes on the complete pieces of [data, end); the rest becomes the pipe's
// unfinished line.  The stream takes what the read brought in one write.
void relay_bytes(relay_state& relay, const daemon_options& options, output_pipe* pipe,
                 const char* data, const char* end) {
  stream_output out = stream_of(options, relay);
  // Syslog and stamps go by the line; the plain stream by runs of lines.
  bool one_line = options.send_to_syslog || out.composed;
  const char* at = data;
  while (size_t len = next_piece(at, end, one_line)) {
    do_output(relay, options, pipe, at, len, &out);
    at += len;
  }
  stream_flush(&out, relay, options);
  pipe->held = static_cast<size_t>(end - at);
  memcpy(pipe->partial, at, pipe->held);
}

output_pipe* oldest_pipe(relay_state& relay) {
  output_pipe* oldest = nullptr;
  for (output_pipe& pipe : relay.pipes) {
    if (pipe.fd >= 0 && (oldest == nullptr || pipe.serial < oldest->serial)) oldest = &pipe;
  }
  return oldest;
}

// The stream goes to standard output, or to an output file that is not a
// regular file (a FIFO) or may be replaced by one at a hangup (-H): it may
// be stuck.
bool stream_may_stick(const daemon_options& options, const relay_state& relay) {
  stream_target target = stream_of(options, relay).target;
  if (target != stream_target::file) return target == stream_target::standard_output;
  if (options.reopen_on_sighup) return true;
  struct stat status {};
  return fstat(relay.file.writer.fd, &status) != 0 || !S_ISREG(status.st_mode);
}

// Output bytes one input byte can make at most: a stamp or a syslog
// message's head for each (one-byte) line.
size_t expansion(const daemon_options& options, const relay_state& relay) {
  size_t most = 1;
  if (options.timestamps && stream_may_stick(options, relay)) most = STAMP_SIZE + 1;
  if (options.send_to_syslog)
    most = std::max(most, 1 + SYSLOG_MESSAGE_OVERHEAD + strlen(options.syslog_tag));
  return most;
}

// The buffers, allocated once, and the size of a read whose output an
// empty queue always has room for (a regular output file never keeps any).
void allocate_buffers(relay_state& relay, const daemon_options& options) {
  if (relay.read_area != nullptr) return;
  relay.read_area.reset(allocate_io_buffer(READ_AREA_SIZE));
  relay.compose_area.reset(allocate_io_buffer(COMPOSE_AREA_SIZE));
  if (relay.read_area == nullptr || relay.compose_area == nullptr)
    report::err(exit_status::failure, "aligned_alloc");
  size_t fits = OUTPUT_QUEUE_SIZE / expansion(options, relay);
  relay.read_size = std::clamp(fits > PIECE_MAX ? fits - PIECE_MAX : 0, PAGE, RELAY_READ_SIZE);
  bool waits = options.output_stall_secs != 0;
  writer_set_waiting(&relay.syslog.connection, waits);
  writer_set_waiting(&relay.out.writer, waits);
  writer_set_waiting(&relay.file.writer, waits);
}

// The outputs whose queue keeps the pipes that feed them from being read.
int stuck_outputs(const relay_state& relay) {
  bool stream = writer_stuck(relay.out.writer) || writer_stuck(relay.file.writer);
  return (writer_stuck(relay.syslog.connection) ? FEEDS_SYSLOG : 0) | (stream ? FEEDS_STREAM : 0);
}

// The outputs a pipe's lines go to.
int feeds_of(const daemon_options& options, const relay_state& relay) {
  return (options.send_to_syslog ? FEEDS_SYSLOG : 0) |
         (stream_of(options, relay).target != stream_target::none ? FEEDS_STREAM : 0);
}

output_pipe* free_record(relay_state& relay) {
  for (output_pipe& pipe : relay.pipes) {
    if (pipe.fd < 0) return &pipe;
  }
  return nullptr;
}

// Has the loop report the pipe when it becomes readable (again).
void watch_output(event_loop& loop, output_pipe* pipe) {
  if (event_loop_watch_read(&loop, pipe->fd, pipe) != 0)
    report::err(exit_status::failure, "%s", loop.failed_call);
}

// Passes on the pipe's unfinished line as a piece of its own, and closes it.
void relay_release_pipe(relay_state& relay, const daemon_options& options, event_loop& loop,
                        output_pipe* pipe) {
  if (pipe->held > 0) {
    stream_output out = stream_of(options, relay);
    do_output(relay, options, pipe, pipe->partial, pipe->held, &out);
    stream_flush(&out, relay, options);
  }
  // Unwatched first: a child not yet past its exec still holds a copy.
  if (loop.epoll_fd >= 0 && event_loop_unwatch(&loop, pipe->fd) != 0)
    report::err(exit_status::failure, "%s", loop.failed_call);
  close_if_open(pipe->fd);
  pipe->held = 0;
  pipe->mid_line = false;
}

// Has the loop report each stuck output once it has room, and the stall
// timer run while one is stuck.
void watch_stuck_outputs(relay_state& relay, const daemon_options& options, event_loop& loop) {
  if (loop.epoll_fd < 0) return;
  bool stuck = false;
  int64_t stuck_since = INT64_MAX;  // of the output stuck longest, where known
  for (output_writer* writer : {&relay.syslog.connection, &relay.out.writer, &relay.file.writer}) {
    if (!writer_stuck(*writer)) continue;
    stuck = true;
    if (writer->stuck_ns > 0) stuck_since = std::min(stuck_since, writer->stuck_ns);
    if (writer->watched) continue;
    if (event_loop_watch_write(&loop, writer->fd, writer) != 0)
      report::err(exit_status::failure, "%s", loop.failed_call);
    writer->watched = true;
  }
  if (!stuck || relay.stall_timed || options.output_stall_secs <= 0) return;
  // Due when the one stuck longest has been stuck for the whole stall.
  int64_t now = checked_monotonic_ns();
  int64_t left_ns = std::min(stuck_since, now) + options.output_stall_secs * NS_PER_SEC - now;
  long long left_ms = std::max<long long>(1, (left_ns + 999999) / 1000000);
  if (event_loop_start_timer_ms(&loop, STALL_TIMER, left_ms) != 0)
    report::err(exit_status::failure, "%s", loop.failed_call);
  relay.stall_timed = true;
}

// The pipes left unread for a stuck output that is not stuck any more are
// read again at once (their edge was taken when they were left), up to the
// budget, oldest first.
void resume_pipes(relay_state& relay, const daemon_options& options, event_loop& loop) {
  for (;;) {
    output_pipe* next = nullptr;
    for (output_pipe& pipe : relay.pipes) {
      if (pipe.fd < 0 || !pipe.skipped || (pipe.feeds & stuck_outputs(relay)) != 0) continue;
      if (next == nullptr || pipe.serial < next->serial) next = &pipe;
    }
    if (next == nullptr) break;
    next->skipped = false;
    relay_ready_output(relay, options, loop, next);
  }
  watch_stuck_outputs(relay, options, loop);
}

// Relays what the pipe holds now and lets it go: taken even for a stuck
// output, whose queue keeps it or counts it lost, as at the end.
void relay_and_release(relay_state& relay, const daemon_options& options, event_loop& loop,
                       output_pipe* pipe) {
  pipe->feeds = 0;
  relay_ready_output(relay, options, loop, pipe);
  if (pipe->fd >= 0) relay_release_pipe(relay, options, loop, pipe);
}

}  // namespace

void format_stamp(long long seconds, long nanoseconds, char* out) {
  time_t when = static_cast<time_t>(seconds);
  tm utc{};
  if (gmtime_r(&when, &utc) == nullptr) utc = tm{};  // past what tm holds: all fields 0
  const struct {
    long value;
    int width;
    char after;
  } fields[] = {{utc.tm_year + 1900L, 4, '-'}, {utc.tm_mon + 1L, 2, '-'}, {utc.tm_mday, 2, 'T'},
                {utc.tm_hour, 2, ':'},         {utc.tm_min, 2, ':'},      {utc.tm_sec, 2, '.'},
                {nanoseconds / 1000, 6, 'Z'}};
  char* at = out;
  for (const auto& field : fields) {
    long value = field.value;
    for (int digit = field.width - 1; digit >= 0; --digit, value /= 10)
      at[digit] = static_cast<char>('0' + value % 10);
    at += field.width;
    *at++ = field.after;
  }
  *at++ = ' ';
  *at = '\0';
  DAEMON_ASSERT(at == out + STAMP_SIZE);
}

output_pipe* relay_add_pipe(relay_state& relay, const daemon_options& options, event_loop& loop,
                            int fd) {
  allocate_buffers(relay, options);
  output_pipe* record = free_record(relay);
  if (record == nullptr) {
    // Left-overs hold every record: the oldest pipe is let go, and whoever
    // holds it gets EPIPE when writing.
    record = oldest_pipe(relay);
    relay_and_release(relay, options, loop, record);
    report::try_warnx(
        "%llu output pipes let go so far: processes the command left behind hold more "
        "than %d",
        static_cast<unsigned long long>(++relay.pipes_let_go), OUTPUT_PIPES_MAX);
  }
  // A larger pipe lets a fast writer run on while the relay writes, with
  // fewer switches between the two; where refused, the pipe stays as it is.
  if (fcntl(fd, F_SETPIPE_SZ, RELAY_PIPE_SIZE) == -1 && errno != EPERM && errno != EBUSY)
    report::try_warn("fcntl F_SETPIPE_SZ");
  // Non-blocking, so that a read tells "empty for now" instead of waiting.
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) report::err(exit_status::failure, "fcntl");
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) report::err(exit_status::failure, "fcntl");
  record->fd = fd;
  record->serial = ++relay.pipes_opened;
  record->held = 0;
  record->mid_line = false;
  record->feeds = feeds_of(options, relay);
  record->skipped = false;
  if (loop.epoll_fd >= 0) watch_output(loop, record);
  return record;
}

bool listen_child(relay_state& relay, const daemon_options& options, event_loop& loop,
                  output_pipe* pipe) {
  DAEMON_ASSERT(pipe->fd >= 0 && pipe->held < PIECE_MAX);
  char* data = relay.read_area.get() + PAGE;
  ssize_t got = read(pipe->fd, data, relay.read_size);
  if (got > 0) {
    memcpy(data - pipe->held, pipe->partial, pipe->held);
    relay_bytes(relay, options, pipe, data - pipe->held, data + got);
    // Even a short read may leave the end of file behind it, whose edge
    // the loop reported with the data: only EAGAIN tells the pipe is empty.
    return true;
  }
  if (got == -1 && errno == EINTR) return true;
  if (got == -1 && errno == EAGAIN) return false;
  if (got == -1) report::try_warn("read");
  relay_release_pipe(relay, options, loop, pipe);
  return false;
}

void relay_ready_output(relay_state& relay, const daemon_options& options, event_loop& loop,
                        output_pipe* pipe) {
  if (pipe->fd < 0) return;
  for (int reads = 0; (pipe->feeds & stuck_outputs(relay)) == 0; ++reads) {
    // A writer without pause must not starve the signals: watching the read
    // end again reports the rest as a new event after them.
    if (reads == RELAY_READ_BUDGET) {
      if (loop.epoll_fd >= 0) watch_output(loop, pipe);
      watch_stuck_outputs(relay, options, loop);
      return;
    }
    if (!listen_child(relay, options, loop, pipe)) break;
  }
  // Not read while an output it feeds is stuck: it is read again once that
  // output has taken its queue.
  pipe->skipped = pipe->fd >= 0 && (pipe->feeds & stuck_outputs(relay)) != 0;
  watch_stuck_outputs(relay, options, loop);
}

void relay_output_ready(relay_state& relay, const daemon_options& options, event_loop& loop,
                        void* writer) {
  for (output_writer* output : {&relay.syslog.connection, &relay.out.writer, &relay.file.writer}) {
    if (writer != output) continue;
    output->watched = false;
    if (!writer_holds(*output)) break;
    if (output == &relay.syslog.connection) syslog_flush(&relay.syslog);
    if (output == &relay.out.writer) stdout_flush(&relay.out);
    if (output == &relay.file.writer) output_file_flush(relay, options);
  }
  resume_pipes(relay, options, loop);
}

void relay_stall_passed(relay_state& relay, const daemon_options& options, event_loop& loop) {
  relay.stall_timed = false;
  if (options.output_stall_secs <= 0) return;
  int64_t stall_ns = options.output_stall_secs * NS_PER_SEC;
  int64_t now = checked_monotonic_ns();
  if (writer_stuck(relay.syslog.connection) && now - relay.syslog.connection.stuck_ns >= stall_ns)
    syslog_stalled(&relay.syslog);
  if (writer_stuck(relay.out.writer) && now - relay.out.writer.stuck_ns >= stall_ns)
    stdout_stalled(&relay.out);
  if (writer_stuck(relay.file.writer) && now - relay.file.writer.stuck_ns >= stall_ns)
    output_file_stalled(relay, options);
  resume_pipes(relay, options, loop);
}

bool relay_outputs_hold(const relay_state& relay) {
  return writer_stuck(relay.syslog.connection) || writer_stuck(relay.out.writer) ||
         writer_stuck(relay.file.writer);
}

void relay_release_all(relay_state& relay, const daemon_options& options, event_loop& loop) {
  // What the pipes hold now is taken, stuck outputs or not: lines an output
  // cannot take any more are counted lost at its close.
  for (output_pipe& pipe : relay.pipes) pipe.feeds = 0;
  while (output_pipe* oldest = oldest_pipe(relay)) {
    for (size_t reads = 0; reads <= RELAY_PIPE_SIZE / relay.read_size; ++reads) {
      if (!listen_child(relay, options, loop, oldest)) break;
    }
    if (oldest->fd >= 0) relay_release_pipe(relay, options, loop, oldest);
  }
}

int relay_open_pipes(const relay_state& relay) {
  return static_cast<int>(std::count_if(std::begin(relay.pipes), std::end(relay.pipes),
                                        [](const output_pipe& pipe) { return pipe.fd >= 0; }));
}
