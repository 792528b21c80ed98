#include "platform/io_buffer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t PAGE = 4096;
constexpr std::size_t USES = static_cast<std::size_t>(buffer_use::zeros) + 1;

// Each thread's buffers, one per use: they outlive every caller on purpose,
// so that the thousandth file of a run costs no allocation, and a thread
// of its own never shares one.  A thread's go with it.
struct thread_buffers {
  char* buffer[USES] = {};
  thread_buffers() = default;
  thread_buffers(const thread_buffers&) = delete;
  thread_buffers& operator=(const thread_buffers&) = delete;
  ~thread_buffers() {
    for (char* block : buffer) std::free(block);
  }
};
thread_local thread_buffers buffers;

}  // namespace

std::size_t io_buffer_size() {
  // Small machines get small buffers; a failed query counts as small.
  static const std::size_t size = sysconf(_SC_PHYS_PAGES) > 32768 ? 1024 * 1024 : 128 * 1024;
  return size;
}

char* allocate_io_buffer(std::size_t size) {
  char* const block = static_cast<char*>(std::aligned_alloc(PAGE, (size + PAGE - 1) / PAGE * PAGE));
  if (block == nullptr) errno = ENOMEM;
  return block;
}

char* lasting_buffer(buffer_use use, std::size_t size) {
  char*& buffer = buffers.buffer[static_cast<std::size_t>(use)];
  if (buffer == nullptr) {
    buffer = allocate_io_buffer(size);
    if (buffer != nullptr && use == buffer_use::zeros)
      std::memset(buffer, 0, (size + PAGE - 1) / PAGE * PAGE);
  }
  return buffer;
}
