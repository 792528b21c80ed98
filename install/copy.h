// Copying the source's contents into the new file.
#pragma once

#include <sys/types.h>

#include "install/settings.h"

// Copies all of from_fd into to_fd from their first bytes (the source's
// size when it was opened, source_size, where the kernel copies); to_name names
// the new file in messages.  With digest_text, the digest of the bytes
// written is left there.  Without one the kernel copies (copy_file_range),
// which shares extents where the file system can; with one, a file larger
// than one buffer is digested on a second thread while it is copied.
// source_size is what the short-write message reports.  Flushes for -S,
// unless the file is stripped next.  Returns the bytes copied; fatal
// failures end the process.
off_t copy_contents(const install_settings& state, int from_fd, const char* from_name, int to_fd,
                    const char* to_name, off_t source_size, char** digest_text);
