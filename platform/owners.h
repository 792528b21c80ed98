// Owners of what one call hands out and another releases: a descriptor, a
// block from malloc.  They release it when their scope ends, on every path.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

// Closes the descriptor, keeping errno as it was for a report that follows.
class unique_fd {
 public:
  explicit unique_fd(int fd = -1) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    reset(other.release());
    return *this;
  }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

struct free_deleter {
  void operator()(void* block) const { std::free(block); }
};

// A text from malloc (strdup, realpath, a digest text), freed at the end.
using malloc_text = std::unique_ptr<char, free_deleter>;
