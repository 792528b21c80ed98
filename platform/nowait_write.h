// Writing a descriptor without ever waiting for its reader.  Setting
// O_NONBLOCK on an inherited description would change it for every process
// that shares it (a service manager's log pipe is shared by all it runs),
// so a pipe, FIFO or terminal gets a description of its own; a socket takes
// MSG_DONTWAIT; a file never keeps a writer waiting for a reader.
#pragma once

#include <sys/types.h>

#include <cstddef>

enum class nowait_kind {
  unknown,          // not looked at yet
  own_description,  // written through a non-blocking description of its own
  socket,           // sent with MSG_DONTWAIT
  plain,            // written as it is: a file, or no description of its own could be had
};

// How `fd` is written without waiting; *twin is the descriptor to write:
// a new one, which the caller then owns, for own_description, else `fd`.
nowait_kind open_nowait(int fd, int* twin);

// One write (send for a socket) of what open_nowait gave; write's result.
ssize_t write_nowait(int fd, nowait_kind kind, const char* data, size_t length);
