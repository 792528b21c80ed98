// The digest layer: Nettle does the hashing, this file dispatches on the
// algorithm and turns the binary digest into the text the installer logs.
#include "platform/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/eftype.h"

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

// Closes the descriptor on every path out of hash_file.
class fd_owner {
 public:
  explicit fd_owner(int fd) : fd_(fd) {}
  ~fd_owner() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One buffer for every whole-file digest of the process, made on first use.
std::uint8_t* file_buffer() {
  static std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer.reset(new (std::nothrow) std::uint8_t[FILE_BUFFER_SIZE]);
  return buffer.get();
}

}  // namespace

void hash_init(hash_context& context, hash_algorithm algorithm) {
  context.algorithm = algorithm;
  switch (algorithm) {
    case hash_algorithm::md5:
      md5_init(&context.md5);
      break;
    case hash_algorithm::rmd160:
      ripemd160_init(&context.rmd160);
      break;
    case hash_algorithm::sha1:
      sha1_init(&context.sha1);
      break;
    case hash_algorithm::sha256:
      sha256_init(&context.sha256);
      break;
    case hash_algorithm::sha512:
      sha512_init(&context.sha512);
      break;
  }
}

void hash_update(hash_context& context, const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  switch (context.algorithm) {
    case hash_algorithm::md5:
      md5_update(&context.md5, length, bytes);
      break;
    case hash_algorithm::rmd160:
      ripemd160_update(&context.rmd160, length, bytes);
      break;
    case hash_algorithm::sha1:
      sha1_update(&context.sha1, length, bytes);
      break;
    case hash_algorithm::sha256:
      sha256_update(&context.sha256, length, bytes);
      break;
    case hash_algorithm::sha512:
      sha512_update(&context.sha512, length, bytes);
      break;
  }
}

char* hash_end(hash_context& context) {
  std::uint8_t digest[SHA512_DIGEST_SIZE];
  std::size_t size = 0;
  switch (context.algorithm) {
    case hash_algorithm::md5:
      size = MD5_DIGEST_SIZE;
      md5_digest(&context.md5, size, digest);
      break;
    case hash_algorithm::rmd160:
      size = RIPEMD160_DIGEST_SIZE;
      ripemd160_digest(&context.rmd160, size, digest);
      break;
    case hash_algorithm::sha1:
      size = SHA1_DIGEST_SIZE;
      sha1_digest(&context.sha1, size, digest);
      break;
    case hash_algorithm::sha256:
      size = SHA256_DIGEST_SIZE;
      sha256_digest(&context.sha256, size, digest);
      break;
    case hash_algorithm::sha512:
      size = SHA512_DIGEST_SIZE;
      sha512_digest(&context.sha512, size, digest);
      break;
  }
  return hex_text(digest, size);
}

char* hash_file(hash_algorithm algorithm, const char* path) {
  // O_NONBLOCK: a name swapped for a FIFO must not hang the caller.
  fd_owner file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return nullptr;
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return nullptr;
  if (!S_ISREG(status.st_mode)) {
    errno = EFTYPE;
    return nullptr;
  }
  return hash_descriptor(algorithm, file.get());
}

char* hash_descriptor(hash_algorithm algorithm, int fd) {
  std::uint8_t* buffer = file_buffer();
  if (buffer == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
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
