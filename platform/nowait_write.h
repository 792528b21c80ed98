// Writing a descriptor without ever waiting for its reader, and without
// changing its description: setting O_NONBLOCK on an inherited description
// would change it for every process that shares it (a service manager's log
// pipe is shared by all it runs).  A pipe, FIFO or terminal is written only
// when it reports room, at most PIPE_BUF bytes at a time, which such a
// descriptor then takes whole without waiting; a socket takes MSG_DONTWAIT;
// a file never keeps a writer waiting for a reader.
#pragma once

#include <sys/types.h>

#include <cstddef>

enum class nowait_kind {
  unknown,  // not looked at yet
  pipe,     // a pipe, FIFO or terminal: polled for room, PIPE_BUF at a time
  socket,   // sent with MSG_DONTWAIT
  plain,    // written as it is: a file, or what fstat could not tell
};

// How `fd` is written without waiting.
nowait_kind nowait_kind_of(int fd);

// One write (send for a socket) of `fd`, which is of `kind`: write's result;
// -1 with EAGAIN where a pipe has no room now.
ssize_t write_nowait(int fd, nowait_kind kind, const char* data, size_t length);
