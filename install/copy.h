// Copying the source's contents into the new file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "install/failure.h"
#include "install/settings.h"

// One side of a copy: the open file and the name messages give it.
struct copy_end {
  int fd = -1;
  const char* name = nullptr;
};

// What to copy: from one end to the other, the source's status when it was
// opened (its size bounds the kernel's copy and is what the short-write
// message reports; a file with fewer blocks than its size is searched for
// holes, which stay holes), and where the digest of the bytes written
// goes (nullptr: none is made).
struct copy_request {
  copy_end from;
  copy_end to;
  const struct stat* source = nullptr;
  char** digest_text = nullptr;
};

// Copies all of from.fd into to.fd from their first bytes.  Without a
// digest the kernel copies (copy_file_range), which shares extents where
// the file system can; with one, a file larger than one buffer is digested
// on a second thread while it is copied.  Flushes for -S, unless the file
// is stripped next.  Returns the bytes copied, or -1 with the failure
// recorded.
off_t copy_contents(const install_settings& state, const copy_request& request,
                    job_failure& failure);
