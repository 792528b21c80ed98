// Buffers that read and write copy into and out of.
#pragma once

#include <cstddef>
#include <cstdlib>

// A block of size bytes (rounded up to whole pages) that starts on a page,
// freed with std::free; nullptr when there is no memory.  malloc puts large
// blocks 16 bytes into a page, and there the kernel's copies between the
// page cache and the buffer ran four times slower than into a block that
// starts on a page (measured on this project's machines).
inline void* allocate_io_buffer(std::size_t size) {
  constexpr std::size_t PAGE = 4096;
  return std::aligned_alloc(PAGE, (size + PAGE - 1) / PAGE * PAGE);
}
