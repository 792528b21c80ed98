#include "install/digest.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "install/exit_status.h"
#include "platform/err.h"
#include "platform/io_buffer.h"

namespace {

// The -h names, in the order they are searched, with Nettle's algorithm.
struct digest_entry {
  std::string_view name;
  digest_type type;
  const hash_algorithm* algorithm;
};

// "none" has a row of its own, so it is found as a valid name yet selects no algorithm.
constexpr std::array<digest_entry, 6> DIGESTS = {{
    {"none", DIGEST_NONE, nullptr},
    {"md5", DIGEST_MD5, &nettle_md5},
    {"rmd160", DIGEST_RMD160, &nettle_ripemd160},
    {"sha1", DIGEST_SHA1, &nettle_sha1},
    {"sha256", DIGEST_SHA256, &nettle_sha256},
    {"sha512", DIGEST_SHA512, &nettle_sha512},
}};

// The algorithm of the settings' digest; nullptr for DIGEST_NONE.
const hash_algorithm* selected_algorithm(const install_settings& state) {
  for (const digest_entry& entry : DIGESTS)
    if (entry.type == state.digest) return entry.algorithm;
  return nullptr;
}

}  // namespace

bool lookup_digest(const char* name, digest_type& result) {
  for (const digest_entry& entry : DIGESTS) {
    // Compares the whole text, case included: "sha25" and "SHA256" both match nothing, and result
    // is then left untouched.
    if (entry.name == name) {
      result = entry.type;
      return true;
    }
  }
  return false;
}

bool digest_wanted(const install_settings& state) {
  return selected_algorithm(state) != nullptr;
}

void digest_start(const install_settings& state, digest_context& context) {
  if (const hash_algorithm* algorithm = selected_algorithm(state)) hash_init(context, *algorithm);
}

void digest_feed(const install_settings& state, digest_context& context, const void* data,
                 std::size_t length) {
  if (length > 0 && selected_algorithm(state) != nullptr) hash_update(context, data, length);
}

char* digest_finish(const install_settings& state, digest_context& context) {
  if (selected_algorithm(state) == nullptr) return nullptr;
  return hash_end(context);
}

char* digest_whole_file(const install_settings& state, const char* path) {
  const hash_algorithm* algorithm = selected_algorithm(state);
  return algorithm != nullptr ? hash_file(*algorithm, path) : nullptr;
}

char* digest_whole_descriptor(const install_settings& state, int fd) {
  const hash_algorithm* algorithm = selected_algorithm(state);
  return algorithm != nullptr ? hash_descriptor(*algorithm, fd) : nullptr;
}

int files_differ(const install_settings& state, compared_file from, compared_file to,
                 char** digest_slot) {
  if (from.size != to.size) return 1;

  // A text already in the slot (the strip step's) is kept as it is.
  const bool digesting =
      selected_algorithm(state) != nullptr && digest_slot != nullptr && *digest_slot == nullptr;

  digest_context context;
  if (digesting) digest_start(state, context);

  char* const compare_buffer = lasting_buffer(buffer_use::compare, 2 * COMPARE_HALF_SIZE);
  if (compare_buffer == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  char* const from_half = compare_buffer;
  char* const to_half = compare_buffer + COMPARE_HALF_SIZE;

  (void)lseek(from.fd, 0, SEEK_SET);
  (void)lseek(to.fd, 0, SEEK_SET);

  int result = 0;
  do {
    const ssize_t from_count = read(from.fd, from_half, COMPARE_HALF_SIZE);
    if (from_count == 0) break;
    if (from_count < 0) {
      result = 1;
      break;
    }
    const auto count = static_cast<std::size_t>(from_count);
    // A short, empty or failed read of the target counts as a difference:
    // the caller then simply installs the new contents.
    const ssize_t to_count = read(to.fd, to_half, count);
    if (to_count != from_count) {
      result = 1;
    } else {
      result = std::memcmp(from_half, to_half, count) != 0 ? 1 : 0;
    }
    if (digesting) digest_feed(state, context, from_half, count);
  } while (result == 0);

  (void)lseek(from.fd, 0, SEEK_SET);
  (void)lseek(to.fd, 0, SEEK_SET);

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
