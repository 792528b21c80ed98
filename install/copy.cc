#include "install/copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "install/digest.h"
#include "install/exit_status.h"
#include "install/live_set.h"
#include "platform/io_buffer.h"

namespace {

// The largest piece one copy_file_range call is asked for; the kernel
// takes less where it must.
constexpr std::size_t KERNEL_COPY_PIECE = std::size_t{1} << 30;

// Buffers in flight between the copy and the digest thread.
constexpr std::size_t PIPELINE_SLOTS = 4;

// copy_in_kernel's answer when the kernel refuses the pair of files.
constexpr off_t KERNEL_REFUSED = -2;

// The calling thread's copy buffers (one for the plain loop, PIPELINE_SLOTS for
// the digest pipeline, zeros for the digest of a hole); nullptr, with the
// failure recorded, when there is no memory for them.
char* copy_buffers(buffer_use use, std::size_t count, job_failure& failure,
                   std::size_t each = io_buffer_size()) {
  char* const buffers = lasting_buffer(use, count * each);
  if (buffers == nullptr) failx(failure, STATUS_FAILURE, "Not enough memory");
  return buffers;
}

// The buffer of a source smaller than this: malloc takes it from the heap,
// where the large one is a mapping of its own, made, touched page by page
// and unmapped again by every process that installs only small files.
constexpr std::size_t SMALL_COPY_SIZE = 64 * 1024;

// The blocks of zeros a copy leaves as holes where the file system cannot
// tell the source's holes: the page, the block of most file systems.
constexpr std::size_t ZERO_BLOCK = 4096;

// The source's size, and whether it may have holes: fewer blocks than its
// size need.  A file without holes is not searched for them.  Where it may
// have some and the file system cannot tell where (SEEK_DATA refused, as
// some FUSE file systems do), its blocks of zeros are taken for holes.
struct source_extent {
  off_t size;
  bool may_have_holes;
  bool holes_unknown = false;
};

source_extent extent_of(int fd, const struct stat& source) {
  source_extent extent{source.st_size, static_cast<off_t>(source.st_blocks) * 512 < source.st_size};
  // ENXIO: no data at all, which is an answer.
  if (extent.may_have_holes && lseek(fd, 0, SEEK_DATA) < 0 && errno != ENXIO)
    extent.holes_unknown = true;
  return extent;
}

// Whether length bytes at data are all zero.
bool all_zeros(const char* data, std::size_t length) {
  return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

// The length of the run of blocks from at on (up to length) that are all
// zeros (zeros true) or not.
std::size_t run_of_blocks(const char* buffer, std::size_t at, std::size_t length, bool zeros) {
  std::size_t end = at;
  while (end < length) {
    const std::size_t block = length - end < ZERO_BLOCK ? length - end : ZERO_BLOCK;
    if (all_zeros(buffer + end, block) != zeros) break;
    end += block;
  }
  return end - at;
}

// Walks the source's first size bytes as the file system keeps them:
// data(start, end) for each extent of data, hole(start, end) for each hole
// before, between or after them.  data returns false to stop (the source
// has shrunk).  Where the file system cannot tell, the whole is data.
// True when the walk got to size.
template <typename Data, typename Hole>
bool walk_extents(int fd, source_extent source, Data data, Hole hole) {
  const off_t size = source.size;
  if (!source.may_have_holes) return size == 0 || data(0, size);
  for (off_t at = 0; at < size;) {
    off_t start = lseek(fd, at, SEEK_DATA);
    if (start < 0) start = errno == ENXIO ? size : at;  // ENXIO: nothing but a hole is left
    if (start > size) start = size;
    if (start > at) hole(at, start);
    if (start == size) break;
    off_t end = lseek(fd, start, SEEK_HOLE);
    if (end <= start || end > size) end = size;
    if (!data(start, end)) return false;
    at = end;
  }
  return true;
}

// What a failed copy_file_range most likely failed at: writing (the new
// file's name) or reading (the source's).
const char* failed_side(int error, const char* from_name, const char* to_name) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EROFS:
      return to_name;
    default:
      return from_name;
  }
}

// The target ends at size: a hole at the source's end has no data to write.
int set_size(copy_end to, off_t size, job_failure& failure) {
  if (ftruncate(to.fd, size) != 0) return fail(failure, STATUS_SYSTEM, "%s", to.name);
  return 0;
}

// The kernel copies each extent of data of the source.size bytes the
// source had when it was opened, sharing extents where the file system can;
// holes stay holes.  The bytes copied; KERNEL_REFUSED when it refuses this
// pair of files before the first byte (other file systems, a file system or
// file without support), and the caller then copies through user space, as
// it does for a source whose size reads 0: files in /proc and /sys report
// no size and yet have contents; -1 with the failure recorded.
off_t copy_in_kernel(copy_end from, copy_end to, source_extent source, job_failure& failure) {
  if (source.size == 0) return KERNEL_REFUSED;
  bool refused = false;
  bool failed = false;
  off_t copied_to = 0;  // past the last byte copied, 0 before the first
  const bool whole = walk_extents(
      from.fd, source,
      [&](off_t start, off_t end) {
        loff_t from_offset = start, to_offset = start;
        while (from_offset < end) {
          const auto left = static_cast<std::size_t>(end - from_offset);
          const ssize_t count =
              copy_file_range(from.fd, &from_offset, to.fd, &to_offset,
                              left < KERNEL_COPY_PIECE ? left : KERNEL_COPY_PIECE, 0);
          if (count > 0) {
            copied_to = to_offset;
            continue;
          }
          if (count == 0) return false;  // the source has shrunk since
          const int error = errno;
          if (copied_to == 0 &&
              (error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS)) {
            refused = true;
            return false;
          }
          fail(failure, STATUS_SYSTEM, "%s", failed_side(error, from.name, to.name));
          failed = true;
          return false;
        }
        return true;
      },
      [](off_t, off_t) {});
  if (failed) return -1;
  if (refused) return KERNEL_REFUSED;
  if (!whole) return copied_to;
  if (copied_to < source.size && set_size(to, source.size, failure) != 0) return -1;
  return source.size;
}

// Writes all of [data, data + length) at offset.  A write that takes only
// part (a disk that fills up) is followed by one for the rest, which then
// reports what stopped it; only a write that takes nothing at all, which a
// regular file never does, is reported as short.  0, or -1 with the
// failure recorded.
int write_whole(copy_end to, const char* data, std::size_t length, off_t offset,
                job_failure& failure) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t written =
        pwrite(to.fd, data + done, length - done, offset + static_cast<off_t>(done));
    if (written < 0) return fail(failure, STATUS_SYSTEM, "%s", to.name);
    if (written == 0)
      return failx(failure, STATUS_SYSTEM,
                   "short write to %s: %zu bytes written, %zu bytes asked to write", to.name, done,
                   length);
    done += static_cast<std::size_t>(written);
  }
  return 0;
}

// The digest of a large file on a thread of its own: the copy reads a
// buffer, hands it over and writes it while the digest thread hashes it,
// so the whole costs about as much as the digest alone.  A buffer is read
// into again only once it has been hashed.
class digest_pipeline {
 public:
  digest_pipeline(const install_settings& state, digest_context& context)
      : state_(state), context_(context), worker_(start_worker()) {}
  ~digest_pipeline() { finish(); }
  digest_pipeline(const digest_pipeline&) = delete;
  digest_pipeline& operator=(const digest_pipeline&) = delete;

  // The buffer to read into next, once it is free.
  char* next_buffer(char* buffers) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return produced_ - consumed_ < PIPELINE_SLOTS; });
    return buffers + (produced_ % PIPELINE_SLOTS) * io_buffer_size();
  }
  void hand_over(const char* data, std::size_t length) {
    {
      std::lock_guard lock(mutex_);
      slots_[produced_ % PIPELINE_SLOTS] = {data, length};
      ++produced_;
    }
    changed_.notify_all();
  }
  // Hashes what was handed over, then ends the thread.
  void finish() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

 private:
  struct slot {
    const char* data = nullptr;
    std::size_t length = 0;
  };

  std::thread start_worker() {
    return start_thread_with_signals_blocked([this] { hash_buffers(); });
  }

  void hash_buffers() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return consumed_ < produced_ || finished_; });
      if (consumed_ == produced_) return;
      const slot next = slots_[consumed_ % PIPELINE_SLOTS];
      lock.unlock();
      digest_feed(state_, context_, next.data, next.length);
      lock.lock();
      ++consumed_;
      changed_.notify_all();
    }
  }

  const install_settings& state_;
  digest_context& context_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<slot, PIPELINE_SLOTS> slots_{};
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  bool finished_ = false;
  std::thread worker_;  // last: it starts once everything above is ready
};

// The copy through user space: each buffer read is written at its offset
// and, when a digest is asked for, hashed (holes as the zeros they read
// as) in this thread or, for a large file, on the digest pipeline's.
class buffered_copy {
 public:
  buffered_copy(const install_settings& state, copy_end from, copy_end to, source_extent source,
                digest_context* context, job_failure& failure)
      : state_(state), from_(from), to_(to), source_(source), context_(context), failure_(failure) {
    // A file that fits one buffer is not worth a thread.
    if (context != nullptr && static_cast<std::uint64_t>(source.size) > io_buffer_size()) {
      buffers_ = copy_buffers(buffer_use::digest_pipeline, PIPELINE_SLOTS, failure);
      if (buffers_ != nullptr) pipeline_.emplace(state, *context);
    } else if (source.size >= 0 && static_cast<std::uint64_t>(source.size) < SMALL_COPY_SIZE) {
      buffer_size_ = SMALL_COPY_SIZE;
      buffers_ = copy_buffers(buffer_use::small_copy, 1, failure, buffer_size_);
    } else {
      buffers_ = copy_buffers(buffer_use::copy, 1, failure);
    }
  }

  // Copies the extents of data, then whatever the source holds beyond its
  // size (a file that has grown, or reports no size); the bytes copied, or
  // -1 with the failure recorded.
  off_t run() {
    if (buffers_ == nullptr) return -1;
    off_t written_to = 0;
    const bool whole = walk_extents(
        from_.fd, source_,
        [&](off_t start, off_t end) {
          written_to = copy_range(start, end);
          return written_to >= end;
        },
        [&](off_t start, off_t end) {
          if (hash_zeros(end - start) != 0) written_to = -1;
        });
    const off_t end = whole && written_to >= 0 && !at_end_
                          ? copy_range(written_to > source_.size ? written_to : source_.size, -1)
                          : written_to;
    if (end < 0) return finish(-1);
    // A hole at the end, or zeros left unwritten, write nothing that sets the size.
    const bool hole_at_end = whole && end == source_.size && written_to < source_.size;
    if ((hole_at_end || zeros_skipped_) && set_size(to_, end, failure_) != 0) return finish(-1);
    return finish(end);
  }

 private:
  // Copies from start up to end (-1: the end of the file); the offset
  // reached, short of end when the file ended first, or -1.  The range that
  // ends at the source's size asks for whole buffers: a read that comes
  // back short there has met the end of the file (at_end_), and no read of
  // nothing is needed to tell it; one that brings more (a file grown since)
  // goes on to the end.
  off_t copy_range(off_t start, off_t end) {
    const std::size_t size = buffer_size_;
    const bool last = end > 0 && end == source_.size;
    off_t offset = start;
    while (end < 0 || offset < end) {
      const std::size_t want = end < 0 || last || static_cast<std::uint64_t>(end - offset) > size
                                   ? size
                                   : static_cast<std::size_t>(end - offset);
      char* const buffer = pipeline_ ? pipeline_->next_buffer(buffers_) : buffers_;
      const ssize_t count = pread(from_.fd, buffer, want, offset);
      if (count == 0) break;
      if (count < 0) return fail(failure_, STATUS_SYSTEM, "%s", from_.name);
      hash(buffer, static_cast<std::size_t>(count));
      if (write_buffer(buffer, static_cast<std::size_t>(count), offset) != 0) return -1;
      offset += count;
      if (last && static_cast<std::size_t>(count) < want && offset >= end) {
        at_end_ = true;
        break;
      }
    }
    return offset;
  }

  // Writes what was read at offset; where the source's holes are unknown,
  // its blocks of zeros are passed over and stay holes in the new file.  0,
  // or -1 with the failure recorded.
  int write_buffer(const char* buffer, std::size_t length, off_t offset) {
    if (!source_.holes_unknown) return write_piece(buffer, length, offset);
    for (std::size_t at = 0; at < length;) {
      const std::size_t zeros = run_of_blocks(buffer, at, length, true);
      if (zeros > 0) zeros_skipped_ = true;
      at += zeros;
      const std::size_t data = run_of_blocks(buffer, at, length, false);
      if (data > 0 && write_piece(buffer + at, data, offset + static_cast<off_t>(at)) != 0)
        return -1;
      at += data;
    }
    return 0;
  }

  int write_piece(const char* data, std::size_t length, off_t offset) {
    return write_whole(to_, data, length, offset, failure_);
  }

  void hash(const char* data, std::size_t length) {
    if (pipeline_) {
      pipeline_->hand_over(data, length);
    } else if (context_ != nullptr) {
      digest_feed(state_, *context_, data, length);
    }
  }

  // A hole reads as zeros, and is hashed as such; nothing is written.
  int hash_zeros(off_t length) {
    if (context_ == nullptr) return 0;
    const char* const zeros = copy_buffers(buffer_use::zeros, 1, failure_);
    if (zeros == nullptr) return -1;
    while (length > 0) {
      const std::size_t piece = static_cast<std::uint64_t>(length) > io_buffer_size()
                                    ? io_buffer_size()
                                    : static_cast<std::size_t>(length);
      if (pipeline_) (void)pipeline_->next_buffer(buffers_);  // waits for a free slot
      hash(zeros, piece);
      length -= static_cast<off_t>(piece);
    }
    return 0;
  }

  // No digest thread outlives the copy, whatever its end.
  off_t finish(off_t copied) {
    if (pipeline_) pipeline_->finish();
    return copied;
  }

  const install_settings& state_;
  copy_end from_;
  copy_end to_;
  source_extent source_;
  digest_context* context_;
  job_failure& failure_;
  char* buffers_ = nullptr;
  std::size_t buffer_size_ = io_buffer_size();  // of each buffer
  bool zeros_skipped_ = false;
  bool at_end_ = false;  // a short read at the source's size ended the copy
  std::optional<digest_pipeline> pipeline_;
};

}  // namespace

off_t copy_contents(const install_settings& state, const copy_request& request,
                    job_failure& failure) {
  const copy_end from = request.from;
  const copy_end to = request.to;
  char** const digest_text = request.digest_text;
  const source_extent extent = extent_of(from.fd, *request.source);
  // Every call names its offsets: the descriptors' own positions (the
  // source's after a comparison) do not matter.
  off_t copied = -1;
  if (digest_text == nullptr || !digest_wanted(state)) {
    // The kernel would write the zeros of holes it cannot see.
    copied = extent.holes_unknown ? KERNEL_REFUSED : copy_in_kernel(from, to, extent, failure);
    if (copied == KERNEL_REFUSED)
      copied = buffered_copy(state, from, to, extent, nullptr, failure).run();
  } else {
    digest_context context;
    digest_start(state, context);
    copied = buffered_copy(state, from, to, extent, &context, failure).run();
    std::free(*digest_text);
    *digest_text = digest_finish(state, context);
  }
  if (copied < 0) return -1;

  // A file that is stripped next is flushed once, as the strip step left it.
  if (state.safe_copy && !state.do_strip && fsync(to.fd) != 0)
    return fail(failure, STATUS_SYSTEM, "fsync failed for %s", to.name);
  return copied;
}
