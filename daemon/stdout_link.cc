#include "daemon/stdout_link.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "daemon/output_loss.h"
#include "daemon/output_writer.h"

namespace {

constexpr const char* NAME = "standard output";

}  // namespace

void stdout_write(stdout_link* out, const char* data, size_t length) {
  if (out->writer.kind == nowait_kind::unknown) writer_open(&out->writer, STDOUT_FILENO);
  size_t done = writer_write(&out->writer, data, length);
  if (done == length) {
    loss_end(&out->loss, NAME);
    return;
  }
  int code = errno;
  if (done > 0 && data[done - 1] != '\n') {
    // The line it took in part is owed to it, never torn.
    const void* newline = memchr(data + done, '\n', length - done);
    size_t end = newline == nullptr
                     ? length
                     : static_cast<size_t>(static_cast<const char*>(newline) - data) + 1;
    if (writer_owe(&out->writer, data + done, end - done)) done = end;
  }
  if (done < length)
    loss_begin(&out->loss, NAME, "write", code, count_lines(data + done, length - done));
}

void stdout_close(stdout_link* out) {
  // A line taken in part gets one more chance to end.
  writer_pay(&out->writer);
  loss_final(&out->loss, NAME);
  writer_close(&out->writer);
}
