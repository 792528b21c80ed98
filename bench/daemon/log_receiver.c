/* A syslog receiver that keeps up: binds a datagram socket at PATH, takes
 * COUNT messages as fast as they come and checks that the number each ends
 * with is one more than the last (every line, in order).  Prints what it
 * got to OUT and exits 0 when all COUNT came in order, 1 otherwise (or when
 * none came for 10 s).  Built by daemon_bench.sh with cc. */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* The number at the end of a message, after its newline and zero byte. */
static long trailing_number(const char *text, ssize_t length) {
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\0')) --length;
  ssize_t start = length;
  while (start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
  return start == length ? -1 : strtol(text + start, NULL, 10);
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: log_receiver PATH COUNT OUT\n");
    return 2;
  }
  long count = atol(argv[2]);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd == -1) return perror("socket"), 2;
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(argv[1]) >= sizeof address.sun_path) return fprintf(stderr, "%s: name too long\n", argv[1]), 2;
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  unlink(argv[1]);
  if (bind(fd, (struct sockaddr *)&address, sizeof address) == -1) return perror("bind"), 2;
  long got = 0, last = 0, out_of_order = 0;
  char message[65536];
  while (got < count) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;
    ssize_t length = recv(fd, message, sizeof message, 0);
    if (length <= 0) continue;
    long number = trailing_number(message, length);
    if (number != last + 1) ++out_of_order;
    last = number;
    ++got;
  }
  unlink(argv[1]);
  FILE *out = fopen(argv[3], "w");
  if (out == NULL) return perror(argv[3]), 2;
  fprintf(out, "%ld of %ld, %ld out of order\n", got, count, out_of_order);
  fclose(out);
  return got == count && out_of_order == 0 ? 0 : 1;
}
