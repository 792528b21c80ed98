// -v: one line on standard output per action, its names encoded in the
// octal vis style the metadata log uses (spaces, tabs and '#' left as they
// are).
#pragma once

#include <string>

// name with every byte that is no printable ASCII character, and the
// backslash, as a backslash and three octal digits (vis's octal style): a
// newline or other control character cannot split a line or forge one,
// and unvis(1) gives the name back.  A name without such a byte is itself.
std::string verbose_name(const char* name);

// "install: VERB NAME -> TO" with the names encoded; verb may be empty, and
// to nullptr for an action on one name.
void print_action(const char* verb, const char* name, const char* to = nullptr);
