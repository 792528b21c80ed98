#include "install/metadata_log.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/err.h"
#include "platform/owners.h"
#include "platform/vis.h"

namespace {

// Characters that would break an mtree line (separators, escapes, comments)
// besides the non-printable ones the encoder always escapes.
constexpr const char* ENCODED_EXTRA = " \t\n\\#";

// The whole file, however long it grows, so that every writer waits for the
// one holding it.
int set_log_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  int result;
  do {
    result = fcntl(fd, F_SETLKW, &lock);
  } while (result == -1 && errno == EINTR);
  return result;
}

// The path relative to the destination root, without leading slashes.
const char* logged_path(const install_settings& state, const char* path) {
  if (state.dest_dir != nullptr) {
    const std::size_t length = std::strlen(state.dest_dir);
    // Only a whole leading component matches: /stage is not cut from /stagefoo.
    if (std::strncmp(path, state.dest_dir, length) == 0 &&
        (path[length] == '/' || path[length] == '\0')) {
      path += length;
    } else {
      // Seen, not silently logged: a -D whose letters were meant as options
      // (-Dm644 under a -M already in $(INSTALL)) makes every entry this one.
      report::warnx("%s is not under the destination root %s: logged with its whole path", path,
                    state.dest_dir);
    }
  }
  while (*path == '/') ++path;
  return path;
}

}  // namespace

void write_log_entry(const install_settings& state, const char* path, const char* type,
                     const struct timespec* times, const char* link_target, const char* digest_text,
                     off_t size) {
  FILE* const log = state.log_file;
  if (log == nullptr) return;

  // Four output bytes per input byte is the encoder's largest expansion.
  std::size_t longest = std::strlen(path);
  if (link_target != nullptr) longest = std::max(longest, std::strlen(link_target));
  const std::size_t buffer_size = 4 * longest + 1;
  malloc_text buffer(static_cast<char*>(std::malloc(buffer_size)));
  if (buffer.get() == nullptr) {
    report::warn(nullptr);
    return;
  }

  const int fd = fileno(log);
  if (set_log_lock(fd, F_WRLCK) == -1) {
    report::warn("can't lock %s", state.log_path);
    return;
  }

  strsnvis(buffer.get(), buffer_size, logged_path(state, path), VIS_OCTAL, ENCODED_EXTRA);
  std::fprintf(log, ".%s%s type=%s", buffer.get()[0] != '\0' ? "/" : "", buffer.get(), type);
  if (state.owner_name != nullptr) std::fprintf(log, " uname=%s", state.owner_name);
  if (state.group_name != nullptr) std::fprintf(log, " gname=%s", state.group_name);
  std::fprintf(log, " mode=%#o", static_cast<unsigned>(state.mode));
  if (link_target != nullptr) {
    strsnvis(buffer.get(), buffer_size, link_target, VIS_CSTYLE, ENCODED_EXTRA);
    std::fprintf(log, " link=%s", buffer.get());
  }
  if (type[0] == 'f') std::fprintf(log, " size=%lld", static_cast<long long>(size));
  if (times != nullptr && state.preserve_times) {
    std::fprintf(log, " time=%lld.%09ld", static_cast<long long>(times[1].tv_sec),
                 static_cast<long>(times[1].tv_nsec));
  }
  if (digest_text != nullptr && state.digest_name != nullptr)
    std::fprintf(log, " %s=%s", state.digest_name, digest_text);
  if (state.file_flags_text != nullptr) std::fprintf(log, " flags=%s", state.file_flags_text);
  if (state.tags != nullptr) std::fprintf(log, " tags=%s", state.tags);
  std::fputc('\n', log);
  // The whole entry must reach the file while the lock is still held.
  std::fflush(log);

  if (set_log_lock(fd, F_UNLCK) == -1) report::warn("can't unlock %s", state.log_path);
}
