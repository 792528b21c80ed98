#include "install/metadata_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "install/exit_status.h"
#include "platform/clock.h"
#include "platform/eftype.h"
#include "platform/err.h"
#include "platform/vis.h"

namespace {

// Characters that would break an mtree line (separators, escapes, comments)
// besides the non-printable ones the encoder always escapes.
constexpr const char* ENCODED_EXTRA = " \t\n\\#";

// The lock's wait: from a millisecond, doubling up to a tenth of a second.
constexpr long FIRST_PAUSE_NS = NS_PER_SEC / 1000;
constexpr long LONGEST_PAUSE_NS = NS_PER_SEC / 10;

// Whether a log_run is open, and whether the lock is held for it.  Only
// the finishing thread writes entries.
bool run_open = false;
bool run_locked = false;

// The whole file, however long it grows, so that every writer waits for the
// one holding it: tried again, with growing pauses, until the wait's end.
// The lock belongs to the log's open file, not to the process: a
// descriptor of the same file opened and closed meanwhile (the log given
// as a source) does not drop it in the middle of a run.  It conflicts with
// every other appender's, record locks of the process kind included.
// 0, or -1 with errno (EAGAIN once the wait is over).
int lock_log(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const int64_t start = monotonic_ns();
  for (long pause = FIRST_PAUSE_NS;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return -1;
    if (monotonic_ns() - start >= LOG_LOCK_WAIT_SECONDS * NS_PER_SEC) {
      errno = EAGAIN;
      return -1;
    }
    const timespec wait{0, pause};
    (void)nanosleep(&wait, nullptr);
    if (pause < LONGEST_PAUSE_NS) pause *= 2;
  }
}

void unlock_log(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  (void)fcntl(fd, F_OFD_SETLK, &lock);  // closing the log would drop it as well
}

// Appends text to line, encoded as the log's paths are: the mtree reader
// decodes it.
void append_encoded(std::string& line, const char* text, int style) {
  vis_append(line, text, style, ENCODED_EXTRA);
}

// path in normal form, in normal: no empty or "." components, no trailing
// slash; "/" for the root, "." for the current directory.
void put_in_normal_form(std::string_view path, std::string& normal) {
  normal.clear();
  if (!path.empty() && path[0] == '/') normal += '/';
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    if (!normal.empty() && normal.back() != '/') normal += '/';
    normal += component;
  }
  if (normal.empty()) normal += '.';
}

// The destination root in normal form, made once for all of a run's
// entries rather than for each.
const std::string& normal_root(const char* dest_dir) {
  static std::string made_from;
  static std::string root;
  if (root.empty() || made_from != dest_dir) {
    made_from = dest_dir;
    put_in_normal_form(dest_dir, root);
  }
  return root;
}

// The path relative to the destination root, without leading slashes: a
// tail of path, or of normal where the root is cut (either ends in path's
// terminator).  With a root, both are compared in normal form (-D stage/
// and -D ./stage are the root stage), and only a whole leading component
// matches: /stage is not cut from /stagefoo.
const char* logged_path(const install_settings& state, const char* path, std::string& normal) {
  std::string_view logged = path;
  if (state.log.dest_dir != nullptr) {
    const std::string& root = normal_root(state.log.dest_dir);
    put_in_normal_form(path, normal);
    bool under_root = true;
    if (normal == root) {
      normal.clear();
    } else if (root == "/" || root == ".") {
      under_root = (root == "/") == (normal[0] == '/');
      if (under_root && root == "/") normal.erase(0, 1);
    } else if (normal.compare(0, root.size(), root) == 0 && normal[root.size()] == '/') {
      normal.erase(0, root.size());
    } else {
      under_root = false;
    }
    if (!under_root) {
      // Seen, not silently logged: a -D whose letters were meant as options
      // (-Dm644 under a -M already in $(INSTALL)) makes every entry this one.
      report::warnx("%s is not under the destination root %s: logged with its whole path", path,
                    state.log.dest_dir);
    }
    logged = normal;
  }
  const std::size_t first = logged.find_first_not_of('/');
  return first == std::string_view::npos ? "" : logged.data() + first;
}

void append_value(std::string& line, const char* keyword, const char* value) {
  if (value == nullptr) return;
  line.append(" ").append(keyword).append("=");
  append_encoded(line, value, VIS_OCTAL);
}

template <typename Number>
void append_number(std::string& line, Number value, int base = 10) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, base).ptr;
  line.append(digits, static_cast<std::size_t>(end - digits));
}

// The entry's line, with its newline, in line; normal holds the path's
// normal form where a root is cut from it.
void format_entry(const install_settings& state, const log_entry& entry, std::string& line,
                  std::string& normal) {
  const char* const name = logged_path(state, entry.path, normal);
  line.clear();
  line += '.';
  if (*name != '\0') {
    line += '/';
    append_encoded(line, name, VIS_OCTAL);
  }
  line.append(" type=").append(entry.type);
  append_value(line, "uname", state.log.owner_name);
  append_value(line, "gname", state.log.group_name);
  line.append(entry.mode != 0 ? " mode=0" : " mode=");  // as %#o writes it
  append_number(line, static_cast<unsigned>(entry.mode), 8);
  if (entry.link_target != nullptr) {
    line.append(" link=");
    append_encoded(line, entry.link_target, VIS_CSTYLE);
  }
  if (entry.type[0] == 'f') {
    line.append(" size=");
    append_number(line, static_cast<long long>(entry.size));
  }
  if (entry.times != nullptr && state.preserve_times) {
    char number[64];
    std::snprintf(number, sizeof number, " time=%lld.%09ld",
                  static_cast<long long>(entry.times[1].tv_sec),
                  static_cast<long>(entry.times[1].tv_nsec));
    line += number;
  }
  if (entry.digest_text != nullptr && state.log.digest_name != nullptr)
    line.append(" ").append(state.log.digest_name).append("=").append(entry.digest_text);
  append_value(line, "flags", state.log.file_flags_text);
  append_value(line, "tags", state.log.tags);
  line += '\n';
}

// The whole entry reaches the file while the lock is held, in as many
// writes as it takes, or none of it does: a write that fails part-way is
// cut back to the length the log had, so the next appender's line does not
// glue onto a fragment.  Ends the run on a failure, naming the log.
void append_whole_entry(const install_settings& state, int fd, const std::string& line) {
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t written = write(fd, line.data() + done, line.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written == 0 ? EIO : errno;
      // Still under the lock: no other appender has written since, so
      // the log ended done bytes before where the appends left the offset.
      const off_t end = done > 0 ? lseek(fd, 0, SEEK_CUR) : -1;
      if (end >= static_cast<off_t>(done)) (void)ftruncate(fd, end - static_cast<off_t>(done));
      report::errc(STATUS_SYSTEM, error, "%s", state.log.path);
    }
    done += static_cast<std::size_t>(written);
  }
}

}  // namespace

FILE* open_metadata_log(const char* path) {
  const int fd = open(
      path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) {
    // A final symbolic link is refused, not merely not followed.
    if (errno == ELOOP) report::err(STATUS_SYSTEM, "%s", path);
    report::warn("open %s", path);
    return nullptr;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) report::err(STATUS_SYSTEM, "%s", path);
  if (!S_ISREG(status.st_mode)) report::errc(STATUS_SYSTEM, EFTYPE, "%s", path);
  // A log someone else prepared (in a directory others may write) is not
  // appended to: its owner could have linked it to a file of ours.
  if (status.st_uid != geteuid() || status.st_nlink != 1)
    report::errc(STATUS_SYSTEM, ENOTOURS, "%s", path);
  FILE* const log = fdopen(fd, "a");
  if (log == nullptr) report::err(STATUS_SYSTEM, "%s", path);
  return log;
}

void write_log_entry(const install_settings& state, const log_entry& entry) {
  FILE* const log = state.log.file;
  if (log == nullptr) return;
  // Kept from entry to entry: a run's lines are formatted without a
  // single allocation.  Only the finishing thread writes entries.
  static std::string line;
  static std::string normal;
  format_entry(state, entry, line, normal);

  const int fd = fileno(log);
  if (!run_locked && lock_log(fd) == -1) {
    if (errno == EAGAIN)
      report::errx(STATUS_SYSTEM, "can't lock %s: held by another process for %d seconds",
                   state.log.path, LOG_LOCK_WAIT_SECONDS);
    report::err(STATUS_SYSTEM, "can't lock %s", state.log.path);
  }
  run_locked = run_open;
  append_whole_entry(state, fd, line);
  if (!run_locked) unlock_log(fd);
}

log_run::log_run(const install_settings& state) : state_(state) {
  run_open = state.log.file != nullptr;
}

log_run::~log_run() {
  if (run_locked) unlock_log(fileno(state_.log.file));
  run_open = false;
  run_locked = false;
}
