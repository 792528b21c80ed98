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
      writer_take_socket(&link->connection, fd);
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

void broke(syslog_link* link, int code) {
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

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" in one send; on a stream socket a
// message sent in part is owed.
int send_message(syslog_link* link, int priority, const char* text, size_t length) {
  if (ensure_connected(link) != 0) return -1;
  if (!writer_pay(&link->connection)) return -1;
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
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = sizeof parts / sizeof parts[0];
  ssize_t sent = sendmsg(link->connection.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent == -1) return -1;
  if (!link->stream) return 0;
  // The rest of a message begun on the stream must follow it, or the
  // connection is given up.
  size_t skip = static_cast<size_t>(sent);
  for (const iovec& part : parts) {
    size_t taken = std::min(skip, part.iov_len);
    skip -= taken;
    if (!writer_owe(&link->connection, static_cast<const char*>(part.iov_base) + taken,
                    part.iov_len - taken)) {
      broke(link, EMSGSIZE);
      break;
    }
  }
  return 0;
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
  if (link->full) {
    // Tried once for each read, not once for each of its lines.
    loss_begin(&link->loss, NAME, "send", EAGAIN, 1);
    return;
  }
  if (send_message(link, priority, data, length) == 0) {
    loss_end(&link->loss, NAME);
    return;
  }
  int code = errno;
  const char* call = link->connection.fd >= 0 ? "send" : "connect";
  // A full socket buffer is a reader that is slow for now; anything else
  // is a connection that broke.
  bool no_room = code == EAGAIN || code == ENOBUFS;
  if (no_room) link->full = true;
  if (link->connection.fd >= 0 && !no_room) broke(link, code);
  loss_begin(&link->loss, NAME, call, code, 1);
}

void syslog_close(syslog_link* link) {
  loss_final(&link->loss, NAME);
  writer_close(&link->connection);
}
