/* The least that installing files into a directory takes, for the tree
 * case's floor: each source read whole (up to 64 KiB), an unnamed file
 * made in the directory, written and named; no mode, owner, digest, log,
 * check or message.  usage: least_install SOURCE... DIRECTORY */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  static char buffer[65536];
  if (argc < 3) return 64;
  const int dir = open(argv[argc - 1], O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return perror(argv[argc - 1]), 1;
  for (int i = 1; i < argc - 1; ++i) {
    const int source = open(argv[i], O_RDONLY | O_CLOEXEC);
    if (source < 0) return perror(argv[i]), 1;
    const ssize_t size = read(source, buffer, sizeof buffer);
    (void)close(source);
    const int file = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
    if (size < 0 || file < 0 || write(file, buffer, (size_t)size) != size) return perror(argv[i]), 1;
    const char* slash = strrchr(argv[i], '/');
    if (linkat(file, "", dir, slash != NULL ? slash + 1 : argv[i], AT_EMPTY_PATH) != 0)
      return perror(argv[i]), 1;
    (void)close(file);
  }
  return 0;
}
