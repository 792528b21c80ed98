// The supervisor's standard output as an output of the relay, written
// without ever waiting for its reader: lines it cannot take now are counted
// lost and reported, a line it took in part is completed first.
#pragma once

#include <cstddef>

#include "daemon/state.h"

// Writes [data, data + length), whole lines or pieces of one.
void stdout_write(stdout_link* out, const char* data, size_t length);

// At the end: what is owed is tried once more, a loss not yet reported is,
// and an own description closed.
void stdout_close(stdout_link* out);
