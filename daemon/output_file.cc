#include "daemon/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/checked_clock.h"
#include "daemon/output_loss.h"
#include "daemon/output_writer.h"
#include "platform/err.h"

namespace {

// Never our controlling terminal, should -o name one.
constexpr int OUTPUT_FILE_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;

const char* file_name(const daemon_options& options) {
  return options.output_file != nullptr ? options.output_file : "output file";
}

// The file's length, once: from then on the writes tell it.  What the file
// held before is taken as ending on a line.
void learn_length(relay_state& relay, const daemon_options& options) {
  output_file& file = relay.file;
  if (file.length_known) return;
  file.length_known = true;
  file.tail = 0;
  struct stat status {};
  if (fstat(relay.output_file_fd, &status) == -1) report::try_warn("%s: fstat", file_name(options));
  file.regular = S_ISREG(status.st_mode);
  file.length = file.regular ? static_cast<uint64_t>(status.st_size) : 0;
}

void note_written(output_file* file, const char* data, size_t length) {
  if (length == 0) return;
  file->length += length;
  const void* newline = memrchr(data, '\n', length);
  if (newline == nullptr) {
    file->tail += length;
  } else {
    file->tail = static_cast<uint64_t>(data + length - static_cast<const char*>(newline) - 1);
  }
}

// A write failed with `code` after `done` of `length` bytes: the line it
// left unfinished (with its pieces from earlier writes) is cut off the file
// again, and every line from there on counts as lost.  The cut is made from
// the file's real end, so that a file another program truncated meanwhile
// is not extended.
void take_back(relay_state& relay, const daemon_options& options, const char* data, size_t done,
               size_t length, int code) {
  output_file& file = relay.file;
  const void* newline = done > 0 ? memrchr(data, '\n', done) : nullptr;
  size_t lost_from =
      newline == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
  note_written(&file, data, done);
  // A pipe or device cannot take back what it was given.
  if (file.tail > 0 && file.regular) {
    struct stat status {};
    if (fstat(relay.output_file_fd, &status) == -1) {
      report::try_warn("%s: fstat", file_name(options));
    } else {
      off_t end = std::max<off_t>(0, status.st_size - static_cast<off_t>(file.tail));
      if (ftruncate(relay.output_file_fd, end) == -1)
        report::try_warn("%s: ftruncate", file_name(options));
    }
    file.length -= std::min(file.length, file.tail);
  }
  file.tail = 0;
  file.skipping = data[length - 1] != '\n';
  loss_begin(&file.loss, file_name(options), "write", code,
             count_lines(data + lost_from, length - lost_from));
}

// A pipe or FIFO without room (opened non-blocking): the rest is kept for
// it, and the relay reads no more until it has taken it; false where it
// drops, or the queue has no room.
bool keep_rest(relay_state& relay, const char* data, size_t done, size_t length) {
  output_writer& writer = relay.file.writer;
  if (writer.dropping || !writer_keep_bytes(&writer, data + done, length - done)) return false;
  writer.fd = relay.output_file_fd;
  if (writer.stuck_ns == 0) writer.stuck_ns = checked_monotonic_ns();
  note_written(&relay.file, data, length);
  return true;
}

void write_whole(relay_state& relay, const daemon_options& options, const char* data,
                 size_t length) {
  // After what is kept, in order: while anything is, the rest waits too.
  if (writer_holds(relay.file.writer) && !output_file_flush(relay, options)) {
    if (!keep_rest(relay, data, 0, length)) take_back(relay, options, data, 0, length, EAGAIN);
    return;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t written = write(relay.output_file_fd, data + done, length - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written == -1 && errno == EINTR) continue;
    if (written == -1 && errno == EAGAIN && keep_rest(relay, data, done, length)) return;
    take_back(relay, options, data, done, length, written == 0 ? EIO : errno);
    return;
  }
  note_written(&relay.file, data, length);
  writer_took(&relay.file.writer);
  loss_end(&relay.file.loss, file_name(options));
}

// What is kept is lost, with the error that made it so.
void lose_kept(relay_state& relay, const daemon_options& options, int code) {
  uint64_t lines = writer_drop(&relay.file.writer);
  if (lines > 0) loss_begin(&relay.file.loss, file_name(options), "write", code, lines);
}

// Opens the file under its path, with `mode`; -1 reported.
int open_output(const daemon_options& options, mode_t mode) {
  int fd = output_file_open(options.output_file, mode);
  if (fd == -1) report::try_warn("%s: open", file_name(options));
  return fd;
}

// FILE.N-1 to FILE.N, ..., FILE to FILE.1, the oldest removed first, so
// that no rename replaces a file (which on ext4 would start the renamed
// file's writeback at once); with no old file kept, FILE is removed.
// False, reported, when one of them could not be moved.
bool shift_old_files(const daemon_options& options) {
  const char* path = options.output_file;
  std::string oldest =
      options.output_keep == 0 ? std::string(path) : rotated_name(path, options.output_keep);
  if (unlink(oldest.c_str()) == -1 && errno != ENOENT) {
    report::try_warn("%s: unlink", oldest.c_str());
    return false;
  }
  for (int n = options.output_keep - 1; n >= 0; --n) {
    std::string from = n == 0 ? std::string(path) : rotated_name(path, n);
    std::string to = rotated_name(path, n + 1);
    if (rename(from.c_str(), to.c_str()) == -1 && errno != ENOENT) {
      report::try_warn("rename %s to %s", from.c_str(), to.c_str());
      return false;
    }
  }
  return true;
}

// Ends the file (on a line) and goes on in a new one under its path, with
// the mode of the old; false when the old one stays in use, tried again
// once it has grown by the size once more.
bool rotate(relay_state& relay, const daemon_options& options) {
  output_file& file = relay.file;
  struct stat status {};
  if (fstat(relay.output_file_fd, &status) == -1) report::try_warn("%s: fstat", file_name(options));
  mode_t mode = S_ISREG(status.st_mode) ? (status.st_mode & 07777) : OUTPUT_FILE_MODE;
  int fd = -1;
  if (shift_old_files(options)) fd = open_output(options, mode);
  if (fd == -1) {
    file.rotate_from = file.length + options.output_max_size;
    return false;
  }
  // The creation mode passed through the umask.
  if (fchmod(fd, mode) == -1) report::try_warn("%s: fchmod", file_name(options));
  close(relay.output_file_fd);
  relay.output_file_fd = fd;
  file.length = 0;
  file.tail = 0;
  file.rotate_from = 0;
  return true;
}

// The bytes from `data` up to and with the newline at `newline`; all
// `length` where there is none.
size_t through(const char* data, const void* newline, size_t length) {
  if (newline == nullptr) return length;
  return static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
}

// How much of [data, data + length) goes into the current file: all of it,
// or, where the file would grow past the size, the whole lines that fit,
// after a rotation where none does.  A line is never split across files;
// one longer than the size gets a file of its own.
size_t next_share(relay_state& relay, const daemon_options& options, const char* data,
                  size_t length) {
  output_file& file = relay.file;
  uint64_t most = options.output_max_size;
  if (most == 0 || options.output_file == nullptr || file.length + length <= most ||
      file.length < file.rotate_from)
    return length;
  // The line begun in this file ends in it.
  if (file.tail > 0) return through(data, memchr(data, '\n', length), length);
  if (file.length > 0) {
    size_t room =
        static_cast<size_t>(std::min<uint64_t>(most - std::min(most, file.length), length));
    const void* fit = room > 0 ? memrchr(data, '\n', room) : nullptr;
    if (fit != nullptr) return through(data, fit, length);
    if (!rotate(relay, options)) return length;
    if (length <= most) return length;
  }
  const void* fit = memrchr(data, '\n', static_cast<size_t>(std::min<uint64_t>(most, length)));
  return through(data, fit != nullptr ? fit : memchr(data, '\n', length), length);
}

// After a line was taken back: the rest of it, up to its newline, goes too.
size_t skipped(output_file* file, const char* data, size_t length) {
  if (!file->skipping) return 0;
  const void* newline = memchr(data, '\n', length);
  if (newline == nullptr) return length;
  file->skipping = false;
  return static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
}

}  // namespace

int output_file_open(const char* path, mode_t mode) {
  return open(path, OUTPUT_FILE_FLAGS, mode);
}

std::string rotated_name(const char* path, int n) {
  return std::string(path) + "." + std::to_string(n);
}

void output_file_write(relay_state& relay, const daemon_options& options, const char* data,
                       size_t length) {
  learn_length(relay, options);
  while (length > 0) {
    size_t skip = skipped(&relay.file, data, length);
    data += skip;
    length -= skip;
    if (length == 0) return;
    size_t share = next_share(relay, options, data, length);
    write_whole(relay, options, data, share);
    data += share;
    length -= share;
  }
}

void output_file_reopen(relay_state& relay, const daemon_options& options) {
  if (!options.reopen_on_sighup || relay.output_file_fd < 0) return;
  int fd = open_output(options, OUTPUT_FILE_MODE);
  if (fd == -1) return;
  close(relay.output_file_fd);
  relay.output_file_fd = fd;
  // A new file: its length is learnt again at the next write.  A long line
  // begun in the old one ends in the new one.
  relay.file.length_known = false;
  relay.file.rotate_from = 0;
}

bool output_file_flush(relay_state& relay, const daemon_options& options) {
  output_writer& writer = relay.file.writer;
  // The file in use: a reopen may have changed it.
  writer.fd = relay.output_file_fd;
  writer.kind = nowait_kind::plain;
  if (writer_pay(&writer)) {
    writer_took(&writer);
    loss_end(&relay.file.loss, file_name(options));
    return true;
  }
  if (errno == EAGAIN) return false;
  lose_kept(relay, options, errno);
  return true;
}

void output_file_stalled(relay_state& relay, const daemon_options& options) {
  lose_kept(relay, options, EAGAIN);
  relay.file.writer.dropping = true;
}

void output_file_final(relay_state& relay, const daemon_options& options) {
  // What is kept gets one more chance.
  if (writer_holds(relay.file.writer) && !output_file_flush(relay, options))
    lose_kept(relay, options, EAGAIN);
  loss_final(&relay.file.loss, file_name(options));
}
