// The strip step: STRIPBIN (or "strip") run on the installed copy.
#pragma once

#include "install/settings.h"

// Strips target_path (open on target_fd).  source_path is the original
// source, or nullptr when the file is stripped in place.  True when the
// stripped file is in target_path; a stripped file's digest may be left in
// *digest_slot.
bool strip_binary(install_settings& state, const char* target_path, int target_fd,
                  const char* source_path, char** digest_slot);
