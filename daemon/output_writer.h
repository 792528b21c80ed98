// Writing an output of the relay without ever waiting for its reader: the
// writer's descriptor and the bytes of a message or line it took only in
// part, which it is owed before anything else.
#pragma once

#include <cstddef>

#include "daemon/state.h"

// `fd` (standard output), written through a description of its own where
// waiting could otherwise happen (platform/nowait_write.h).
void writer_open(output_writer* writer, int fd);

// A connected socket, which the writer then owns; nothing is owed on it.
void writer_take_socket(output_writer* writer, int fd);

// What is owed first, then as much of [data, data + length) as the output
// takes now: the count of its bytes taken.  Fewer than `length` leaves
// errno as the write that stopped found it.
size_t writer_write(output_writer* writer, const char* data, size_t length);

// Keeps [data, data + length) to be sent first; false when it is too much.
bool writer_owe(output_writer* writer, const char* data, size_t length);

// Sends what is owed; true once nothing is, false with errno while some of
// it still is.
bool writer_pay(output_writer* writer);

// Closes a descriptor the writer owns and forgets what was owed to it.
void writer_close(output_writer* writer);
