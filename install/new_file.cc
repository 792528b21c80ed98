#include "install/new_file.h"

#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "install/digest.h"
#include "install/pending.h"
#include "platform/err.h"

namespace {

constexpr char TEMP_NAME[] = "INS@XXXXXX";

// The copy buffer lives for the whole process, allocated by the first copy.
char* copy_buffer = nullptr;
std::size_t copy_buffer_size = 0;

}  // namespace

void make_temp_template(const char* target, char* temp_path) {
  const char* slash = std::strrchr(target, '/');
  const std::size_t keep = slash != nullptr ? static_cast<std::size_t>(slash - target) + 1 : 0;
  if (keep + sizeof TEMP_NAME > PATH_BUFFER_SIZE)
    report::errc(EX_OSERR, ENAMETOOLONG, "%.*s%s", static_cast<int>(keep), target, TEMP_NAME);
  std::memcpy(temp_path, target, keep);
  std::memcpy(temp_path + keep, TEMP_NAME, sizeof TEMP_NAME);
}

void create_temp_file(const char* target, new_file& file) {
  make_temp_template(target, file.path);
  file.fd = mkostemp(file.path, O_CLOEXEC);
  if (file.fd < 0) report::err(EX_OSERR, "%s", file.path);
  pending().file_to_remove = file.path;
}

void copy_contents(const install_settings& state, int from_fd, const char* from_name, int to_fd,
                   const char* to_path, off_t source_size, char** digest_text) {
  if (lseek(from_fd, 0, SEEK_SET) == -1) report::err(EX_OSERR, "lseek: %s", from_name);
  if (lseek(to_fd, 0, SEEK_SET) == -1) report::err(EX_OSERR, "lseek: %s", to_path);

  digest_context context;
  if (digest_text != nullptr) digest_start(state, context);

  if (copy_buffer == nullptr) {
    copy_buffer_size = io_buffer_size();
    copy_buffer = static_cast<char*>(std::malloc(copy_buffer_size));
    if (copy_buffer == nullptr) report::err(1, "Not enough memory");
  }

  for (;;) {
    const ssize_t count = read(from_fd, copy_buffer, copy_buffer_size);
    if (count == 0) break;
    if (count < 0) report::err(EX_OSERR, "%s", from_name);
    const ssize_t written = write(to_fd, copy_buffer, static_cast<std::size_t>(count));
    if (written != count) {
      if (written < 0) report::err(EX_OSERR, "%s", to_path);
      report::errx(EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write",
                   to_path, static_cast<intmax_t>(written), static_cast<intmax_t>(source_size));
    }
    if (digest_text != nullptr)
      digest_feed(state, context, copy_buffer, static_cast<std::size_t>(count));
  }

  // A file that is stripped next is flushed once, as the strip step left it.
  if (state.safe_copy && !state.do_strip && fsync(to_fd) != 0)
    report::err(EX_OSERR, "fsync failed for %s", to_path);

  if (digest_text != nullptr) {
    char* text = digest_finish(state, context);
    std::free(*digest_text);
    *digest_text = text;
  }
}
