// Writing an output of the relay without ever waiting for its reader, and
// the queue of what it could not take yet: bytes of a stream, or whole
// messages of a datagram socket, sent in order before anything new.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

#include "daemon/state.h"

// `fd` (standard output), written as platform/nowait_write.h says, never
// owned.
void writer_open(output_writer* writer, int fd);

// A connected socket, which the writer then owns, with an empty queue.
void writer_take_socket(output_writer* writer, int fd, bool datagrams);

// Sends the queue, then as much of [data, data + length) as the output
// takes now: the count of its bytes taken (0 while the queue still holds
// some).  Fewer than `length` leaves errno as the write that stopped found it.
size_t writer_write(output_writer* writer, const char* data, size_t length);

// Keeps the parts, one message for datagrams, to be sent after the queue;
// false when the queue has no room for them.
bool writer_keep(output_writer* writer, const iovec* parts, int count);
bool writer_keep_bytes(output_writer* writer, const char* data, size_t length);

// Sends the queue; true once it is empty, false with errno while some is
// still there.
bool writer_pay(output_writer* writer);

// Bytes or messages kept.
inline bool writer_holds(const output_writer& writer) {
  return writer.queue.end > writer.queue.begin;
}

// Kept, and not dropping: the pipes that feed the output are not read.
inline bool writer_stuck(const output_writer& writer) {
  return writer_holds(writer) && !writer.dropping;
}

// Whether what the output cannot take now is kept (--output-stall not 0).
inline void writer_set_waiting(output_writer* writer, bool waits) {
  writer->waits = waits;
  writer->dropping = !waits;
}

// The output took what it was given: it waits again when it cannot take.
void writer_took(output_writer* writer);

// Empties the queue: the count of lines it held (each message one).
uint64_t writer_drop(output_writer* writer);

// Of [data + done, data + length): the rest of a line the output took in
// part, with its newline, which is kept even while the writer drops, so
// that no line reaches the reader torn.
size_t rest_of_line_begun(const char* data, size_t done, size_t length);

// Closes a descriptor the writer owns and forgets its queue (closing the
// descriptor also ends the loop's watch of it).
void writer_close(output_writer* writer);
