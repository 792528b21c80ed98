#include "install/copy.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "install/digest.h"
#include "install/exit_status.h"
#include "platform/err.h"
#include "platform/io_buffer.h"

namespace {

// The largest piece one copy_file_range call is asked for; the kernel
// takes less where it must.
constexpr std::size_t KERNEL_COPY_PIECE = std::size_t{1} << 30;

// Buffers in flight between the copy and the digest thread.
constexpr std::size_t PIPELINE_SLOTS = 4;

// The process's copy buffers (one for the plain loop, PIPELINE_SLOTS for
// the digest pipeline); no memory for them ends the run.
char* copy_buffers(buffer_use use, std::size_t count) {
  char* const buffers = lasting_buffer(use, count * io_buffer_size());
  if (buffers == nullptr) report::err(STATUS_FAILURE, "Not enough memory");
  return buffers;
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

// The kernel copies, sharing extents where the file system can, the
// source_size bytes the source had when it was opened; the bytes copied,
// or -1 when it refuses this pair of files before the first byte (other
// file systems, a file system or file without support).  The caller then
// copies through user space, as it does for a source whose size reads 0:
// files in /proc and /sys report no size and yet have contents.
off_t copy_in_kernel(int from_fd, const char* from_name, int to_fd, const char* to_name,
                     off_t source_size) {
  if (source_size == 0) return -1;
  loff_t from_offset = 0, to_offset = 0;
  while (from_offset < source_size) {
    const auto left = static_cast<std::size_t>(source_size - from_offset);
    const ssize_t count = copy_file_range(from_fd, &from_offset, to_fd, &to_offset,
                                          left < KERNEL_COPY_PIECE ? left : KERNEL_COPY_PIECE, 0);
    if (count > 0) continue;
    if (count == 0) break;  // the source has shrunk since
    const int error = errno;
    if (from_offset == 0 &&
        (error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS))
      return -1;
    report::err(STATUS_SYSTEM, "%s", failed_side(error, from_name, to_name));
  }
  return to_offset;
}

// The end of the run after a write that did not take all it was given.
[[noreturn]] void report_write_failure(const char* to_name, ssize_t written, off_t source_size) {
  if (written < 0) report::err(STATUS_SYSTEM, "%s", to_name);
  report::errx(STATUS_SYSTEM, "short write to %s: %jd bytes written, %jd bytes asked to write",
               to_name, static_cast<intmax_t>(written), static_cast<intmax_t>(source_size));
}

void write_whole(int to_fd, const char* to_name, const char* data, ssize_t count, off_t offset,
                 off_t source_size) {
  const ssize_t written = pwrite(to_fd, data, static_cast<std::size_t>(count), offset);
  if (written != count) report_write_failure(to_name, written, source_size);
}

// The plain loop through one buffer, digesting what it writes when asked;
// the bytes copied.
off_t copy_through_buffer(const install_settings& state, int from_fd, const char* from_name,
                          int to_fd, const char* to_name, off_t source_size,
                          digest_context* context) {
  char* const buffer = copy_buffers(buffer_use::copy, 1);
  const std::size_t size = io_buffer_size();
  for (off_t offset = 0;;) {
    const ssize_t count = pread(from_fd, buffer, size, offset);
    if (count == 0) return offset;
    if (count < 0) report::err(STATUS_SYSTEM, "%s", from_name);
    write_whole(to_fd, to_name, buffer, count, offset, source_size);
    if (context != nullptr) digest_feed(state, *context, buffer, static_cast<std::size_t>(count));
    offset += count;
  }
}

// The digest of a large file on a thread of its own: the copy reads a
// buffer, hands it over and writes it while the digest thread hashes it,
// so the whole costs about as much as the digest alone.  A buffer is read
// into again only once it has been hashed.
class digest_pipeline {
 public:
  digest_pipeline(const install_settings& state, digest_context& context)
      : state_(state), context_(context), worker_([this] { hash_buffers(); }) {}
  ~digest_pipeline() { finish(); }
  digest_pipeline(const digest_pipeline&) = delete;
  digest_pipeline& operator=(const digest_pipeline&) = delete;

  // The buffer to read into next, once it is free.
  char* next_buffer(char* buffers) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return produced_ - consumed_ < PIPELINE_SLOTS; });
    return buffers + (produced_ % PIPELINE_SLOTS) * io_buffer_size();
  }
  void hand_over(char* data, std::size_t length) {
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

off_t copy_with_digest_thread(const install_settings& state, int from_fd, const char* from_name,
                              int to_fd, const char* to_name, off_t source_size,
                              digest_context& context) {
  char* const buffers = copy_buffers(buffer_use::digest_pipeline, PIPELINE_SLOTS);
  digest_pipeline pipeline(state, context);
  off_t offset = 0;
  for (;;) {
    char* const buffer = pipeline.next_buffer(buffers);
    const ssize_t count = pread(from_fd, buffer, io_buffer_size(), offset);
    if (count == 0) break;
    if (count < 0) {
      const int error = errno;
      pipeline.finish();  // no thread may outlive the report
      errno = error;
      report::err(STATUS_SYSTEM, "%s", from_name);
    }
    pipeline.hand_over(buffer, static_cast<std::size_t>(count));
    const ssize_t written = pwrite(to_fd, buffer, static_cast<std::size_t>(count), offset);
    if (written != count) {
      const int error = errno;
      pipeline.finish();
      errno = error;
      report_write_failure(to_name, written, source_size);
    }
    offset += count;
  }
  pipeline.finish();
  return offset;
}

}  // namespace

off_t copy_contents(const install_settings& state, int from_fd, const char* from_name, int to_fd,
                    const char* to_name, off_t source_size, char** digest_text) {
  // Every call names its offsets: the descriptors' own positions (the
  // source's after a comparison) do not matter.
  off_t copied = -1;
  if (digest_text == nullptr || !digest_wanted(state)) {
    copied = copy_in_kernel(from_fd, from_name, to_fd, to_name, source_size);
    if (copied < 0)
      copied = copy_through_buffer(state, from_fd, from_name, to_fd, to_name, source_size, nullptr);
  } else {
    digest_context context;
    digest_start(state, context);
    // A file that fits one buffer is not worth a thread.
    if (static_cast<std::uint64_t>(source_size) <= io_buffer_size()) {
      copied =
          copy_through_buffer(state, from_fd, from_name, to_fd, to_name, source_size, &context);
    } else {
      copied =
          copy_with_digest_thread(state, from_fd, from_name, to_fd, to_name, source_size, context);
    }
    std::free(*digest_text);
    *digest_text = digest_finish(state, context);
  }

  // A file that is stripped next is flushed once, as the strip step left it.
  if (state.safe_copy && !state.do_strip && fsync(to_fd) != 0)
    report::err(STATUS_SYSTEM, "fsync failed for %s", to_name);
  return copied;
}
