/* The tree case's second floor: least_install.c with the looks and the
 * writes that the installer's guarantees take for each file, and nothing
 * else: every source examined by name before any is opened (so that no
 * device or FIFO is ever opened), the target's name looked up (an existing
 * one is replaced, backed up or compared), the opened source examined again
 * (it must be the file examined), its SHA-256 made as it is read, and one
 * log line appended per file.  No mode, owner, lock, check of the answers,
 * message or start-up of a larger program.
 * usage: least_checked SOURCE... DIRECTORY  (appends to ./METALOG)
 * build: cc -O2 least_checked.c -Wl,-Bstatic -lnettle -Wl,-Bdynamic */
#define _GNU_SOURCE
#include <fcntl.h>
#include <nettle/sha2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static void hex(const unsigned char* digest, char* text) {
  static const char digits[] = "0123456789abcdef";
  for (int i = 0; i < SHA256_DIGEST_SIZE; ++i) {
    text[2 * i] = digits[digest[i] >> 4];
    text[2 * i + 1] = digits[digest[i] & 15];
  }
  text[2 * SHA256_DIGEST_SIZE] = '\0';
}

int main(int argc, char** argv) {
  static char buffer[65536];
  if (argc < 3) return 64;
  const int dir = open(argv[argc - 1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int log = open("METALOG", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (dir < 0 || log < 0) return perror(argv[argc - 1]), 1;
  struct stat status;
  for (int i = 1; i < argc - 1; ++i)
    if (stat(argv[i], &status) != 0) return perror(argv[i]), 1;
  for (int i = 1; i < argc - 1; ++i) {
    const char* slash = strrchr(argv[i], '/');
    const char* name = slash != NULL ? slash + 1 : argv[i];
    (void)fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW);
    const int source = open(argv[i], O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    struct statx opened;
    if (source < 0 || statx(source, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &opened) != 0)
      return perror(argv[i]), 1;
    const ssize_t size = read(source, buffer, sizeof buffer);
    if (size < 0) return perror(argv[i]), 1;
    struct sha256_ctx context;
    unsigned char digest[SHA256_DIGEST_SIZE];
    char digest_text[2 * SHA256_DIGEST_SIZE + 1];
    sha256_init(&context);
    sha256_update(&context, (size_t)size, (const unsigned char*)buffer);
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    hex(digest, digest_text);
    const int file = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (file < 0 || write(file, buffer, (size_t)size) != size) return perror(argv[i]), 1;
    if (linkat(file, "", dir, name, AT_EMPTY_PATH) != 0) return perror(argv[i]), 1;
    char line[512];
    const int length = snprintf(line, sizeof line, "./%s/%s type=file mode=0644 size=%zd sha256digest=%s\n",
                                argv[argc - 1], name, size, digest_text);
    if (length < 0 || (size_t)length >= sizeof line || write(log, line, (size_t)length) != length)
      return perror("METALOG"), 1;
    (void)close(file);
    (void)close(source);
  }
  return 0;
}
