// The metadata log: one mtree specification line per installed object,
// appended under a whole-file lock.
#pragma once

#include <sys/types.h>

#include <ctime>

#include "install/settings.h"

// type: "file", "dir" or "link"; times: access and modification time, or
// nullptr; link_target and digest_text may be nullptr.  Does nothing without
// an open log.
void write_log_entry(const install_settings& state, const char* path, const char* type,
                     const struct timespec* times, const char* link_target, const char* digest_text,
                     off_t size);
