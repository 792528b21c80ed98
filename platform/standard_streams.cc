#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int open_missing_standard_streams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1) return -1;
    if (null_fd != fd) {  // a lower one was open after all: nothing to fill
      close(null_fd);
      errno = EBADF;
      return -1;
    }
  }
  return 0;
}
