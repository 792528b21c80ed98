// The strip step: STRIPBIN (or "strip") run on the installed copy.
#pragma once

#include "install/settings.h"

// Strips target_path.  source_path is the original source, or nullptr when
// the file is stripped in place.  True when the stripped file is in
// target_path; a stripped file's digest may be left in *digest_slot.  The
// caller reopens target_path afterwards (the program may have put a new file
// there) and flushes that file for -S.
bool strip_binary(install_settings& state, const char* target_path, const char* source_path,
                  char** digest_slot);
