// The buffers that copies, comparisons and digests read into.  Each use has
// one in each thread, allocated by its first caller there and kept until
// the thread ends, so that the thousandth file of a run costs no
// allocation.
#pragma once

#include <cstddef>

// zeros is filled with zeros when it is made, and stays so: its users only
// read it.
enum class buffer_use { copy, small_copy, digest_pipeline, compare, file_digest, zeros };

// Size of the copy buffer: 1 MiB with more than 32768 physical pages,
// 128 KiB otherwise.
std::size_t io_buffer_size();

// A block of size bytes rounded up to whole pages and starting on a page,
// freed with std::free; nullptr with errno ENOMEM when there is no memory.
// malloc puts large blocks 16 bytes into a page, and there the kernel's
// copies between the page cache and the buffer ran four times slower than
// into a block that starts on a page (measured on this project's machines).
char* allocate_io_buffer(std::size_t size);

// The calling thread's buffer of use, an allocate_io_buffer block of size
// bytes (the first call's size holds for the thread), kept until the
// thread ends.
char* lasting_buffer(buffer_use use, std::size_t size);
