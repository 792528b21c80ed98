// Mode texts as chmod takes them: an octal number, or comma-separated
// symbolic clauses [ugoa]*[+-=][rwxXstugo]*.
#pragma once

#include <sys/types.h>

// Compiles a mode text.  Returns a block for getmode, to be released with
// free(), or nullptr with errno set (EINVAL) when the text is no mode.
// Clauses without a "who" are limited by the umask in force at this call.
void* setmode(const char* text);

// The same with mask in place of the umask: clauses without a "who" keep
// mask's bits out of what they add or take (with 0 they act as "a").
void* setmode_under_mask(const char* text, mode_t mask);

// Applies a compiled mode text to base (which may carry S_IFDIR, for X) and
// returns the resulting permission bits with the set-id and sticky bits;
// the file type bits of base are passed through unchanged.
mode_t getmode(const void* compiled, mode_t base);
