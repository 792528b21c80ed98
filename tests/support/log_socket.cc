// Linked into a test, or loaded with LD_PRELOAD: the system's log socket is
// one of the test's own.  While $LOG_SOCKET_FD names a datagram socket of
// the test (one end of a socket pair), a connect to the log socket's path
// puts a copy of that socket in place of the one being connected, which
// from then on sends to the pair's other end.  Every other connect goes
// through.  A pair, unlike a socket bound at a path, has no limit on the
// datagrams queued for its reader (net.unix.max_dgram_qlen, often 10): only
// the send buffer, which the test sizes, bounds what waits there.  While
// $LOG_SOCKET_PATH names a socket instead, the log socket's connect goes
// there (the daemon bench's receiver, shared with logger -u).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool is_log_socket(const sockaddr* address, socklen_t length) {
  if (address == nullptr || length <= sizeof(sa_family_t) || address->sa_family != AF_UNIX)
    return false;
  const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
  return strncmp(unix_address->sun_path, _PATH_LOG, sizeof unix_address->sun_path) == 0;
}

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length) {
  const char* chosen = std::getenv("LOG_SOCKET_FD");
  if (chosen != nullptr && is_log_socket(address, length)) {
    int own = std::atoi(chosen);
    if (dup3(own, fd, O_CLOEXEC) == -1) return -1;
    return 0;
  }
  auto real =
      reinterpret_cast<int (*)(int, const sockaddr*, socklen_t)>(dlsym(RTLD_NEXT, "connect"));
  const char* path = std::getenv("LOG_SOCKET_PATH");
  if (path != nullptr && is_log_socket(address, length)) {
    sockaddr_un other{};
    other.sun_family = AF_UNIX;
    strncpy(other.sun_path, path, sizeof other.sun_path - 1);
    return real(fd, reinterpret_cast<const sockaddr*>(&other), sizeof other);
  }
  return real(fd, address, length);
}
