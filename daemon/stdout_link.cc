#include "daemon/stdout_link.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "daemon/checked_clock.h"
#include "daemon/output_loss.h"
#include "daemon/output_writer.h"

namespace {

constexpr const char* NAME = "standard output";

// A full pipe takes more later; a reader that is gone never does.
bool worth_waiting(int code) {
  return code == EAGAIN;
}

// The queue is lost, with the error that made it so.
void lose_queue(stdout_link* out, int code) {
  uint64_t lines = writer_drop(&out->writer);
  if (lines > 0) loss_begin(&out->loss, NAME, "write", code, lines);
}

}  // namespace

void stdout_write(stdout_link* out, const char* data, size_t length) {
  output_writer& writer = out->writer;
  if (writer.kind == nowait_kind::unknown) writer_open(&writer, STDOUT_FILENO);
  size_t done = writer_write(&writer, data, length);
  if (done == length) {
    writer_took(&writer);
    loss_end(&out->loss, NAME);
    return;
  }
  int code = errno;
  if (!worth_waiting(code)) lose_queue(out, code);
  size_t keep = 0;
  if (worth_waiting(code))
    keep = writer.dropping ? rest_of_line_begun(data, done, length) : length - done;
  if (keep > 0 && writer_keep_bytes(&writer, data + done, keep)) {
    done += keep;
    if (!writer.dropping && writer.stuck_ns == 0) writer.stuck_ns = checked_monotonic_ns();
  }
  if (done < length)
    loss_begin(&out->loss, NAME, "write", code, count_lines(data + done, length - done));
}

bool stdout_flush(stdout_link* out) {
  if (writer_pay(&out->writer)) {
    writer_took(&out->writer);
    loss_end(&out->loss, NAME);
    return true;
  }
  if (worth_waiting(errno)) return false;
  lose_queue(out, errno);
  return true;
}

void stdout_stalled(stdout_link* out) {
  lose_queue(out, EAGAIN);
  out->writer.dropping = true;
}

void stdout_close(stdout_link* out) {
  // What is kept gets one more chance.
  if (!writer_pay(&out->writer)) lose_queue(out, errno);
  loss_final(&out->loss, NAME);
  writer_close(&out->writer);
}
