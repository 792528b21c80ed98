// Copying the source's contents into the new file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "install/settings.h"

// Copies all of from_fd into to_fd from their first bytes; source is its
// status when it was opened (its size bounds the kernel's copy and is what
// the short-write message reports; a file with fewer blocks than its size
// is searched for holes, which stay holes).  to_name names the new file in
// messages.  With digest_text, the digest of the bytes written is left
// there.  Without one the kernel copies (copy_file_range), which shares
// extents where the file system can; with one, a file larger than one
// buffer is digested on a second thread while it is copied.  Flushes for
// -S, unless the file is stripped next.  Returns the bytes copied; fatal
// failures end the process.
off_t copy_contents(const install_settings& state, int from_fd, const char* from_name, int to_fd,
                    const char* to_name, const struct stat& source, char** digest_text);
