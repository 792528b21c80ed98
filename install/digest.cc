#include "install/digest.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "install/settings.h"
#include "platform/err.h"

namespace {

// DIGEST_NONE, and anything outside the table, selects no algorithm.
std::optional<hash_algorithm> selected_algorithm(const install_settings& state) {
  switch (state.digest_type) {
    case DIGEST_MD5:
      return hash_algorithm::md5;
    case DIGEST_RMD160:
      return hash_algorithm::rmd160;
    case DIGEST_SHA1:
      return hash_algorithm::sha1;
    case DIGEST_SHA256:
      return hash_algorithm::sha256;
    case DIGEST_SHA512:
      return hash_algorithm::sha512;
    case DIGEST_NONE:
      break;
  }
  return std::nullopt;
}

// Kept for the whole process: allocated by the first comparison, never
// resized, so later comparisons cost no allocation.
char* compare_buffer = nullptr;
std::size_t compare_buffer_size = 0;

}  // namespace

void digest_start(const install_settings& state, digest_context& context) {
  if (auto algorithm = selected_algorithm(state)) hash_init(context, *algorithm);
}

void digest_feed(const install_settings& state, digest_context& context, const void* data,
                 std::size_t length) {
  if (length > 0 && selected_algorithm(state)) hash_update(context, data, length);
}

char* digest_finish(const install_settings& state, digest_context& context) {
  if (!selected_algorithm(state)) return nullptr;
  return hash_end(context);
}

char* digest_whole_file(const install_settings& state, const char* path) {
  auto algorithm = selected_algorithm(state);
  if (!algorithm) return nullptr;
  return hash_file(*algorithm, path);
}

char* digest_whole_descriptor(const install_settings& state, int fd) {
  auto algorithm = selected_algorithm(state);
  if (!algorithm) return nullptr;
  return hash_descriptor(*algorithm, fd);
}

std::size_t io_buffer_size() {
  // Small machines get small buffers; a failed query counts as small.
  static const std::size_t size = sysconf(_SC_PHYS_PAGES) > 32768 ? 1024 * 1024 : 128 * 1024;
  return size;
}

int files_differ(const install_settings& state, int from_fd, std::uint64_t from_size, int to_fd,
                 std::uint64_t to_size, char** digest_slot) {
  if (from_size != to_size) return 1;

  // A text already in the slot (the strip step's) is kept as it is.
  const bool digesting =
      selected_algorithm(state).has_value() && digest_slot != nullptr && *digest_slot == nullptr;

  if (from_size > COMPARE_SIZE_LIMIT) return 1;

  digest_context context;
  if (digesting) digest_start(state, context);

  if (compare_buffer == nullptr) {
    compare_buffer_size = io_buffer_size();
    compare_buffer = static_cast<char*>(std::malloc(2 * compare_buffer_size));
    if (compare_buffer == nullptr) report::err(1, "Not enough memory");
  }
  char* const from_half = compare_buffer;
  char* const to_half = compare_buffer + compare_buffer_size;

  (void)lseek(from_fd, 0, SEEK_SET);
  (void)lseek(to_fd, 0, SEEK_SET);

  int result = 0;
  do {
    const ssize_t from_count = read(from_fd, from_half, compare_buffer_size);
    if (from_count == 0) break;
    if (from_count < 0) {
      result = 1;
      break;
    }
    const auto count = static_cast<std::size_t>(from_count);
    // A short, empty or failed read of the target counts as a difference:
    // the caller then simply installs the new contents.
    const ssize_t to_count = read(to_fd, to_half, count);
    if (to_count != from_count) {
      result = 1;
    } else {
      result = std::memcmp(from_half, to_half, count);
    }
    if (digesting) digest_feed(state, context, from_half, count);
  } while (result == 0);

  (void)lseek(from_fd, 0, SEEK_SET);
  (void)lseek(to_fd, 0, SEEK_SET);

  if (digesting) {
    char* text = digest_finish(state, context);
    if (result == 0) {
      *digest_slot = text;
    } else {
      std::free(text);
    }
  }
  return result;
}
