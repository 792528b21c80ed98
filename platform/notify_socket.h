// The service manager's notification socket: datagrams of "NAME=value"
// lines to a unix socket named by a path, or by "@name" for one in the
// abstract namespace.  Sent without waiting and without a library.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

#include "platform/owners.h"

// An open sender: its own socket, and the address each datagram goes to.
struct notify_socket {
  unique_fd fd;
  sockaddr_un address{};
  socklen_t address_length = 0;
};

// Opens a sender to `name` (a path from "/", or "@name"): a non-blocking,
// close-on-exec datagram socket.  0; -1 with errno: EINVAL for a name that
// is neither, ENAMETOOLONG for one longer than a socket address holds, or
// socket's error.
int notify_socket_open(const char* name, notify_socket* sender);

// Sends `text` as one datagram, without waiting: 0 once it is sent whole;
// -1 with errno (EAGAIN when the receiver has no room now, ECONNREFUSED or
// ENOENT when nothing listens there).
int notify_socket_send(const notify_socket& sender, const char* text, std::size_t length);
