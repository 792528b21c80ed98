// The digest layer: Nettle does the hashing through its descriptor of the
// algorithm; this file turns the binary digest into the text a log
// records.
#include "platform/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>

#include "platform/eftype.h"
#include "platform/io_buffer.h"
#include "platform/owners.h"

// hash_context holds the state of every algorithm offered.
static_assert(sizeof(md5_ctx) <= sizeof(sha512_ctx) &&
              sizeof(ripemd160_ctx) <= sizeof(sha512_ctx) &&
              sizeof(sha1_ctx) <= sizeof(sha512_ctx) && sizeof(sha256_ctx) <= sizeof(sha512_ctx));

namespace {

// Large reads keep the per-call overhead small next to the SHA instructions.
constexpr std::size_t FILE_BUFFER_SIZE = 1024 * 1024;

// Lower-case hexadecimal of size bytes in a block the caller frees.
char* hex_text(const std::uint8_t* digest, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  auto* text = static_cast<char*>(std::malloc(2 * size + 1));
  if (text == nullptr) return nullptr;
  for (std::size_t i = 0; i < size; ++i) {
    text[2 * i] = DIGITS[digest[i] >> 4];
    text[2 * i + 1] = DIGITS[digest[i] & 0x0f];
  }
  text[2 * size] = '\0';
  return text;
}

}  // namespace

void hash_init(hash_context& context, const hash_algorithm& algorithm) {
  context.algorithm = &algorithm;
  algorithm.init(context.state);
}

void hash_update(hash_context& context, const void* data, std::size_t length) {
  context.algorithm->update(context.state, length, static_cast<const std::uint8_t*>(data));
}

char* hash_end(hash_context& context) {
  std::uint8_t digest[SHA512_DIGEST_SIZE];
  const std::size_t size = context.algorithm->digest_size;
  context.algorithm->digest(context.state, size, digest);
  return hex_text(digest, size);
}

char* hash_file(const hash_algorithm& algorithm, const char* path) {
  // O_NONBLOCK: a name swapped for a FIFO must not hang the caller.
  unique_fd file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return nullptr;
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return nullptr;
  if (!S_ISREG(status.st_mode)) {
    errno = EFTYPE;
    return nullptr;
  }
  return hash_descriptor(algorithm, file.get());
}

char* hash_descriptor(const hash_algorithm& algorithm, int fd) {
  auto* const buffer =
      reinterpret_cast<std::uint8_t*>(lasting_buffer(buffer_use::file_digest, FILE_BUFFER_SIZE));
  if (buffer == nullptr) return nullptr;
  // Only a hint: the file is read once from start to end.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  hash_context context;
  hash_init(context, algorithm);
  off_t offset = 0;
  for (;;) {
    ssize_t count = ::pread(fd, buffer, FILE_BUFFER_SIZE, offset);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      // Finish the context anyway so nothing of it is left half-used.
      std::free(hash_end(context));
      errno = saved;
      return nullptr;
    }
    hash_update(context, buffer, static_cast<std::size_t>(count));
    offset += count;
  }
  return hash_end(context);
}
