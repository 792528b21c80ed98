// The supervisor's standard output as an output of the relay, written
// without ever waiting for its reader: what it cannot take now is kept in
// its queue, and the relay stops reading until it can (lost and counted
// only while it drops, past --output-stall); a line it took in part is
// completed first, never torn.
#pragma once

#include <cstddef>

#include "daemon/state.h"

// Writes [data, data + length), whole lines or pieces of one.
void stdout_write(stdout_link* out, const char* data, size_t length);

// Room again (or the stall timer asks): sends what is kept; true once
// nothing is.  Lines lost to a reader that is gone are counted.
bool stdout_flush(stdout_link* out);

// Past --output-stall: what is kept is lost, and refused lines are until
// the output takes one again.
void stdout_stalled(stdout_link* out);

// At the end: what is kept is tried once more, what still is counted lost,
// a loss not yet reported is.
void stdout_close(stdout_link* out);
