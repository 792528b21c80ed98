/*
 * Writes relayed data until standard output takes no more; the rest of a line it began is kept in
 * `owed` and goes out before newer data, while the lines after it are counted lost.
 */
#include "daemon/stdout_link.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "daemon/output_loss.h"

namespace {

constexpr const char* NAME = "standard output";

}  // namespace

void stdout_write(stdout_link* out, const char* data, size_t length) {
  if (out->kind == stdout_kind::unknown) out->kind = open_nonblocking(STDOUT_FILENO, &out->fd);
  bool socket = out->kind == stdout_kind::socket;
  size_t done = 0;
  // While an older rest cannot be paid, nothing new is written: `done` stays 0 and all of the data
  // counts as lost.
  if (out->owed.length == 0 || pay_owed(&out->owed, out->fd, socket)) {
    while (done < length) {
      ssize_t written = write_now(out->fd, out->kind, data + done, length - done);
      if (written == -1 && errno == EINTR) continue;
      if (written <= 0) break;
      done += static_cast<size_t>(written);
    }
  }
  if (done == length) {
    loss_end(&out->loss, NAME);
    return;
  }
  // Kept now, as the calls below may change errno before the loss is reported.
  int code = errno;
  if (done > 0 && data[done - 1] != '\n') {
    // The line it took in part is owed to it, never torn.
    const void* newline = memchr(data + done, '\n', length - done);
    // Of "ab\ncd\nef\n" with 4 bytes taken, `end` is 6: "d\n" is owed and one line, "ef\n", is
    // lost.
    size_t end = newline == nullptr
                     ? length
                     : static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
    if (owe(&out->owed, data + done, end - done)) done = end;
  }
  if (done < length)
    loss_begin(&out->loss, NAME, "write", code, count_lines(data + done, length - done));
}

void stdout_close(stdout_link* out) {
  // A line taken in part gets one more chance to end.
  if (out->owed.length > 0) pay_owed(&out->owed, out->fd, out->kind == stdout_kind::socket);
  loss_final(&out->loss, NAME);
  // In the other kinds `fd` is not the link's own, so it stays open.
  if (out->kind == stdout_kind::own_description) close(out->fd);
  out->fd = -1;
  out->kind = stdout_kind::unknown;
}
