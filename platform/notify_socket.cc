#include "platform/notify_socket.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>

int notify_socket_open(const char* name, notify_socket* sender) {
  std::size_t length = std::strlen(name);
  bool abstract = name[0] == '@';
  if (!abstract && name[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  // A path needs its final zero; an abstract name is counted, not ended.
  if (length + (abstract ? 0 : 1) > sizeof sender->address.sun_path || length < 2) {
    errno = length < 2 ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  sender->address = {};
  sender->address.sun_family = AF_UNIX;
  std::memcpy(sender->address.sun_path, name, length);
  if (abstract) sender->address.sun_path[0] = '\0';
  sender->address_length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  sender->fd.reset(fd);
  return 0;
}

int notify_socket_send(const notify_socket& sender, const char* text, std::size_t length) {
  const auto* address = reinterpret_cast<const sockaddr*>(&sender.address);
  for (;;) {
    ssize_t sent = sendto(sender.fd.get(), text, length, MSG_DONTWAIT | MSG_NOSIGNAL, address,
                          sender.address_length);
    if (sent == static_cast<ssize_t>(length)) return 0;
    if (sent == -1 && errno == EINTR) continue;
    if (sent >= 0) errno = EMSGSIZE;
    return -1;
  }
}
