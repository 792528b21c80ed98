#include "daemon/syslog_link.h"

#include <errno.h>
#include <paths.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "daemon/checked_clock.h"
#include "daemon/output_loss.h"
#include "daemon/output_writer.h"

namespace {

constexpr const char* NAME = "syslog";

// A datagram socket as syslogd and journald have it, or a stream socket
// where the log socket is one (its messages end with a zero byte); 0, or -1
// with errno.
int connect_log(syslog_link* link) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      writer_take_socket(&link->connection, fd, type == SOCK_DGRAM);
      link->stream = type == SOCK_STREAM;
      return 0;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    if (errno != EPROTOTYPE) return -1;
  }
  return -1;
}

// Connected, or -1 with the error of the last attempt.
int ensure_connected(syslog_link* link) {
  if (link->connection.fd >= 0) return 0;
  if (checked_monotonic_ns() < link->retry_ns) {
    errno = link->error;
    return -1;
  }
  if (connect_log(link) == 0) return 0;
  link->error = errno;
  link->retry_ns = checked_monotonic_ns() + SYSLOG_RETRY_NS;
  return -1;
}

// The connection is given up: what it kept is lost.
void broke(syslog_link* link, int code) {
  uint64_t lines = writer_drop(&link->connection);
  if (lines > 0) loss_begin(&link->loss, NAME, "send", code, lines);
  writer_close(&link->connection);
  link->error = code;
  link->retry_ns = checked_monotonic_ns() + SYSLOG_RETRY_NS;
}

// "Mmm dd hh:mm:ss" of this second, local time, as the C library stamps.
const char* stamp_now(syslog_link* link) {
  time_t now = time(nullptr);
  if (now != link->stamp_second) {
    tm local{};
    if (localtime_r(&now, &local) == nullptr ||
        strftime(link->stamp, sizeof link->stamp, "%h %e %T", &local) == 0)
      link->stamp[0] = '\0';
    link->stamp_second = now;
  }
  return link->stamp;
}

// The facility of the options where the priority has none; bits outside
// both dropped.
int combined_priority(const syslog_link& link, int priority) {
  if ((priority & LOG_FACMASK) == 0) priority |= link.facility;
  return priority & (LOG_PRIMASK | LOG_FACMASK);
}

// A socket without room takes more later; any other error is a
// connection that broke.
bool no_room(int code) {
  return code == EAGAIN || code == ENOBUFS;
}

// What became of a message.
enum class sent_as { sent, kept, lost };

// The message after those kept: kept too while the output waits, else lost.
sent_as keep_message(syslog_link* link, const iovec* parts, int count) {
  output_writer& connection = link->connection;
  if (connection.dropping || !writer_keep(&connection, parts, count)) {
    errno = EAGAIN;
    return sent_as::lost;
  }
  if (connection.stuck_ns == 0) connection.stuck_ns = checked_monotonic_ns();
  return sent_as::kept;
}

// On a stream socket the rest of a message begun must follow it, or the
// connection is given up.
sent_as keep_rest(syslog_link* link, const iovec* parts, int count, size_t sent) {
  if (!link->stream) return sent_as::sent;
  size_t skip = sent;
  for (int part = 0; part < count; ++part) {
    size_t taken = std::min(skip, parts[part].iov_len);
    skip -= taken;
    if (!writer_keep_bytes(&link->connection,
                           static_cast<const char*>(parts[part].iov_base) + taken,
                           parts[part].iov_len - taken)) {
      broke(link, EMSGSIZE);
      break;
    }
  }
  return sent_as::sent;
}

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" in one send, after what is kept;
// lost with errno where the connection is down or the output drops.
sent_as send_message(syslog_link* link, int priority, const char* text, size_t length) {
  if (ensure_connected(link) != 0) return sent_as::lost;
  char head[64];
  int head_length = std::snprintf(head, sizeof head, "<%d>%s ", combined_priority(*link, priority),
                                  stamp_now(link));
  char pid[32];
  int pid_length = std::snprintf(pid, sizeof pid, "[%d]: ", static_cast<int>(link->pid));
  iovec parts[] = {{head, static_cast<size_t>(head_length)},
                   {const_cast<char*>(link->tag), strlen(link->tag)},
                   {pid, static_cast<size_t>(pid_length)},
                   {const_cast<char*>(text), length},
                   {const_cast<char*>(""), link->stream ? 1u : 0u}};
  constexpr int COUNT = sizeof parts / sizeof parts[0];
  if (!writer_pay(&link->connection)) {
    if (no_room(errno)) return keep_message(link, parts, COUNT);
    return sent_as::lost;
  }
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = COUNT;
  ssize_t sent = sendmsg(link->connection.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == -1 && no_room(errno)) return keep_message(link, parts, COUNT);
  if (sent == -1) return sent_as::lost;
  return keep_rest(link, parts, COUNT, static_cast<size_t>(sent));
}

}  // namespace

void syslog_open(syslog_link* link, const daemon_options& options) {
  link->tag = options.syslog_tag;
  link->facility = options.syslog_facility;
  if (connect_log(link) != 0) link->error = errno;
}

void syslog_line(syslog_link* link, int priority, const char* data, size_t length) {
  const void* nul = memchr(data, '\0', length);
  if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - data);
  if (link->pid == 0) link->pid = getpid();
  sent_as result = send_message(link, priority, data, length);
  if (result == sent_as::sent) {
    writer_took(&link->connection);
    // The rest of a message begun on a stream waits: stuck from now on.
    if (writer_holds(link->connection)) link->connection.stuck_ns = checked_monotonic_ns();
    loss_end(&link->loss, NAME);
  }
  if (result != sent_as::lost) return;
  int code = errno;
  const char* call = link->connection.fd >= 0 ? "send" : "connect";
  if (link->connection.fd >= 0 && !no_room(code)) broke(link, code);
  loss_begin(&link->loss, NAME, call, code, 1);
}

bool syslog_flush(syslog_link* link) {
  if (link->connection.fd < 0) return true;
  if (writer_pay(&link->connection)) {
    writer_took(&link->connection);
    loss_end(&link->loss, NAME);
    return true;
  }
  if (no_room(errno)) return false;
  broke(link, errno);
  return true;
}

void syslog_stalled(syslog_link* link) {
  output_writer& connection = link->connection;
  if (link->stream) {
    // A stream cannot skip the rest of a message it began.
    broke(link, EAGAIN);
  } else {
    uint64_t lines = writer_drop(&connection);
    if (lines > 0) loss_begin(&link->loss, NAME, "send", EAGAIN, lines);
  }
  connection.dropping = true;
}

void syslog_close(syslog_link* link) {
  // What is kept gets one more chance.
  if (link->connection.fd >= 0 && !writer_pay(&link->connection)) broke(link, errno);
  loss_final(&link->loss, NAME);
  writer_close(&link->connection);
}
