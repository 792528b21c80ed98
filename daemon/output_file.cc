#include "daemon/output_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "daemon/checked_clock.h"
#include "daemon/output_loss.h"
#include "daemon/output_writer.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/owners.h"
#include "platform/parent_dir.h"
#include "platform/pwcache.h"

namespace {

// Never a link's target; never our controlling terminal; never waiting for
// a FIFO's reader, to open it or to write.  On a regular file O_NONBLOCK
// changes nothing.
constexpr int OUTPUT_FILE_FLAGS =
    O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;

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
  if (fstat(relay.file.writer.fd, &status) == -1) report::try_warn("%s: fstat", file_name(options));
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
    if (fstat(relay.file.writer.fd, &status) == -1) {
      report::try_warn("%s: fstat", file_name(options));
    } else {
      off_t end = std::max<off_t>(0, status.st_size - static_cast<off_t>(file.tail));
      if (ftruncate(relay.file.writer.fd, end) == -1)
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
// it, and the relay reads no more until it has taken it.  While it drops,
// only the rest of a line it took in part is kept (no line reaches it
// torn), and what follows is lost.  False where nothing is kept.
bool keep_rest(relay_state& relay, const daemon_options& options, const char* data, size_t done,
               size_t length) {
  output_writer& writer = relay.file.writer;
  size_t keep = writer.dropping ? rest_of_line_begun(data, done, length) : length - done;
  if (keep == 0 || !writer_keep_bytes(&writer, data + done, keep)) return false;
  if (!writer.dropping && writer.stuck_ns == 0) writer.stuck_ns = checked_monotonic_ns();
  if (done + keep < length) {
    take_back(relay, options, data, done + keep, length, EAGAIN);
    return true;
  }
  note_written(&relay.file, data, length);
  return true;
}

void write_whole(relay_state& relay, const daemon_options& options, const char* data,
                 size_t length) {
  // After what is kept, in order: while anything is, the rest waits too.
  if (writer_holds(relay.file.writer) && !output_file_flush(relay, options)) {
    if (!keep_rest(relay, options, data, 0, length))
      take_back(relay, options, data, 0, length, EAGAIN);
    return;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t written = write(relay.file.writer.fd, data + done, length - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (written == -1 && errno == EINTR) continue;
    if (written == -1 && errno == EAGAIN && keep_rest(relay, options, data, done, length)) return;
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

// 0 when the open file `fd` may take the output: a regular file with no
// other name, or a FIFO, of the supervisor's effective user or of the
// service's.  Else -1 with EFTYPE or ENOTOURS: in a directory the service
// can write, anything else there may be its plant.
int check_taken(const output_place& place, int fd) {
  struct stat status {};
  if (fstat(fd, &status) == -1) return -1;
  bool regular = S_ISREG(status.st_mode);
  if (!regular && !S_ISFIFO(status.st_mode)) {
    errno = EFTYPE;
    return -1;
  }
  bool owned =
      status.st_uid == geteuid() || (place.service_user && status.st_uid == place.service_uid);
  if (!owned || (regular && status.st_nlink != 1)) {
    errno = ENOTOURS;
    return -1;
  }
  return 0;
}

// A new file under the place's name, with `mode` (the umask applies): never
// one that is there already, nor one a link leads to.  -1 with errno.
int create_in(const output_place& place, mode_t mode) {
  return openat(place.dir_fd, place.name, OUTPUT_FILE_FLAGS | O_CREAT | O_EXCL, mode);
}

// The file under the place's name as it is, or made with `mode` where it is
// missing (*created then says so); checked.  -1 with errno.
int open_in(const output_place& place, mode_t mode, bool* created) {
  *created = false;
  unique_fd fd(openat(place.dir_fd, place.name, OUTPUT_FILE_FLAGS));
  if (fd.get() == -1 && errno == ENOENT) {
    fd.reset(create_in(place, mode));
    *created = fd.get() >= 0;
  }
  if (fd.get() == -1) return -1;
  if (check_taken(place, fd.get()) == -1) return -1;
  return fd.release();
}

// The mode a file made anew is given, the one in use's, and whether that
// one is rotated: a FIFO is not, its reader keeps what it takes.
mode_t mode_in_use(const relay_state& relay, const daemon_options& options, bool* rotated) {
  struct stat status {};
  *rotated = true;
  if (fstat(relay.file.writer.fd, &status) == -1) {
    report::try_warn("%s: fstat", file_name(options));
    return OUTPUT_FILE_MODE;
  }
  *rotated = S_ISREG(status.st_mode);
  return *rotated ? (status.st_mode & 07777) : OUTPUT_FILE_MODE;
}

// FILE for 0, FILE.N for N.
std::string numbered(const char* name, int n) {
  return n == 0 ? std::string(name) : rotated_name(name, n);
}

// FILE.N-1 to FILE.N, ..., FILE to FILE.1, the oldest removed first, so
// that no rename replaces a file (which on ext4 would start the renamed
// file's writeback at once); with no old file kept, FILE is removed.  All
// in the file's directory: a link among them is moved or removed itself.
// False, reported under the paths, when one of them could not be moved.
bool shift_old_files(const output_place& place, const daemon_options& options) {
  const char* path = options.output_file;
  int keep = options.output_keep;
  if (unlinkat(place.dir_fd, numbered(place.name, keep).c_str(), 0) == -1 && errno != ENOENT) {
    report::try_warn("%s: unlink", numbered(path, keep).c_str());
    return false;
  }
  for (int n = keep - 1; n >= 0; --n) {
    std::string from = numbered(place.name, n);
    std::string to = numbered(place.name, n + 1);
    if (renameat(place.dir_fd, from.c_str(), place.dir_fd, to.c_str()) == -1 && errno != ENOENT) {
      report::try_warn("rename %s to %s", numbered(path, n).c_str(), numbered(path, n + 1).c_str());
      return false;
    }
  }
  return true;
}

// The descriptor `fd` takes the output from now on.
void switch_to(relay_state& relay, int fd) {
  output_writer& writer = relay.file.writer;
  close(writer.fd);
  writer.fd = fd;
  // The loop's watch went with the old descriptor.
  writer.watched = false;
}

// Ends the file (on a line) and goes on in a new one under its name, with
// the mode of the old; false when the old one stays in use, tried again
// once it has grown by the size once more.  Whatever took the name between
// the shift and the new file (a link the service put there) is not used.
bool rotate(relay_state& relay, const daemon_options& options) {
  output_file& file = relay.file;
  bool rotated = true;
  mode_t mode = mode_in_use(relay, options, &rotated);
  if (!rotated) {
    file.rotate_from = UINT64_MAX;
    return false;
  }
  int fd = -1;
  if (shift_old_files(relay.place, options)) {
    fd = create_in(relay.place, mode);
    if (fd == -1) report::try_warn("%s: open", file_name(options));
  }
  if (fd == -1) {
    file.rotate_from = file.length + options.output_max_size;
    return false;
  }
  // The creation mode passed through the umask.
  if (fchmod(fd, mode) == -1) report::try_warn("%s: fchmod", file_name(options));
  switch_to(relay, fd);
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
// after a rotation where none does.  A line is never split across files:
// a long one stays in the file its first piece went to.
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

int output_file_start(relay_state& relay, const daemon_options& options) {
  output_place& place = relay.place;
  // The service's own files are its to keep in its directory.
  if (options.user != nullptr)
    place.service_user = uid_from_user(options.user, &place.service_uid) == 0;
  int dir_fd = open_parent_directory(options.output_file, &place.name);
  if (dir_fd == -1) return -1;
  place.dir_fd = dir_fd;
  bool created = false;
  int fd = open_in(place, OUTPUT_FILE_MODE, &created);
  if (fd == -1) return -1;
  relay.file.writer.fd = fd;
  return 0;
}

int output_file_open(const char* path, mode_t mode) {
  output_place place;
  unique_fd dir(open_parent_directory(path, &place.name));
  if (dir.get() == -1) return -1;
  place.dir_fd = dir.get();
  bool created = false;
  return open_in(place, mode, &created);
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
  if (!options.reopen_on_sighup || relay.file.writer.fd < 0) return;
  bool rotated = true;
  mode_t mode = mode_in_use(relay, options, &rotated);
  bool created = false;
  int fd = open_in(relay.place, mode, &created);
  if (fd == -1) {
    report::try_warn("%s: open", file_name(options));
    return;
  }
  // The creation mode passed through the umask.
  if (created && fchmod(fd, mode) == -1) report::try_warn("%s: fchmod", file_name(options));
  switch_to(relay, fd);
  // A new file: its length is learnt again at the next write.  A long line
  // begun in the old one ends in the new one.
  relay.file.length_known = false;
  relay.file.rotate_from = 0;
}

bool output_file_flush(relay_state& relay, const daemon_options& options) {
  output_writer& writer = relay.file.writer;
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

void output_file_close(relay_state& relay) {
  close_if_open(relay.file.writer.fd);
  close_if_open(relay.place.dir_fd);
}
