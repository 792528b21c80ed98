#include "daemon/relay.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "daemon/assert.h"
#include "platform/err.h"

namespace {

// Reads relayed per read event before other events get their turn again.
constexpr int RELAY_READ_BUDGET = 64;

// The relay's line buffer: data only in the first LBUF_SIZE - 1 bytes.  It
// outlives a child: what a read error leaves in it goes before the next
// child's output.
char line_buffer[LBUF_SIZE];
size_t bytes_read = 0;

// What a read of `fd` would get now; 0 also when that cannot be told.
int bytes_ready(int fd) {
  int ready = 0;
  if (ioctl(fd, FIONREAD, &ready) == -1) return 0;
  return ready;
}

void write_output_file(const char* data, size_t len, daemon_state* state) {
  if (state->output_file_fd == -1) return;
  // A short write (disk full) is neither completed nor reported.
  if (write(state->output_file_fd, data, len) == -1) report::warn("write");
}

// One piece to syslog, (when to_file) the output file, and standard output.
void output_piece(const char* data, size_t len, daemon_state* state, bool to_file) {
  DAEMON_ASSERT(len <= LBUF_SIZE);
  if (len == 0) return;
  int length = static_cast<int>(len);
  if (state->send_to_syslog) relay_syslog(state->syslog_priority, "%.*s", length, data);
  if (to_file) write_output_file(data, len, state);
  if (state->daemon_noclose != 0 && !state->send_to_syslog && state->output_file_fd == -1) {
    std::printf("%.*s", length, data);
  }
}

}  // namespace

syslog_function relay_syslog = ::syslog;

bool listen_child(int fd, daemon_state* state) {
  DAEMON_ASSERT(state != nullptr);
  DAEMON_ASSERT(bytes_read < LBUF_SIZE - 1);
  ssize_t got = read(fd, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
  if (got > 0) {
    bytes_read += static_cast<size_t>(got);
    line_buffer[LBUF_SIZE - 1] = '\0';
    // Lines are relayed from where they lie; the rest moves to the front once.
    // The output file takes all complete lines of this read in one write:
    // the same bytes, still whole lines per write, a fraction of the calls.
    size_t start = 0;
    for (;;) {
      const void* newline = std::memchr(line_buffer + start, '\n', bytes_read - start);
      if (newline == nullptr) break;
      size_t bytes_line =
          static_cast<size_t>(static_cast<const char*>(newline) - line_buffer) + 1 - start;
      output_piece(line_buffer + start, bytes_line, state, false);
      start += bytes_line;
    }
    if (start > 0) write_output_file(line_buffer, start, state);
    bytes_read -= start;
    if (start > 0 && bytes_read > 0) std::memmove(line_buffer, line_buffer + start, bytes_read);
    if (bytes_read == LBUF_SIZE - 1) {
      do_output(line_buffer, bytes_read, state);
      bytes_read = 0;
    }
    return true;
  }
  if (got == -1 && errno == EINTR) return true;
  if (got == -1) {
    report::warn("read");
    return false;
  }
  if (bytes_read > 0) {
    do_output(line_buffer, bytes_read, state);
    bytes_read = 0;
  }
  return false;
}

void do_output(const char* data, size_t len, daemon_state* state) {
  output_piece(data, len, state, true);
}

void watch_output(daemon_state* state, int fd) {
  const char* failed = event_loop_watch_read(&state->loop, fd);
  if (failed != nullptr) report::err(1, "%s", failed);
}

void relay_ready_output(int fd, daemon_state* state) {
  for (int reads = 0; bytes_ready(fd) > 0; ++reads) {
    // A child that writes without pause must not starve the signals: watch
    // the read end again, which reports the rest as a new event after them.
    if (reads == RELAY_READ_BUDGET) {
      if (state->loop.epoll_fd >= 0) watch_output(state, fd);
      return;
    }
    if (!listen_child(fd, state)) return;
  }
}

size_t relay_held_bytes() {
  return bytes_read;
}
