// One reader for the numbers the programs take from their command lines and
// read from their files.
#pragma once

#include <cstdint>

// Whether the digits must be the whole text, or may be followed by anything
// (options whose historical form ignores what follows the number).
enum class number_end { whole_text, prefix };

// Reads the unsigned number that starts text: digits only (no sign, no
// space, so "", "-1" and " 5" never turn into another number), in base 10,
// or with base 0 also C's 0x and 0 prefixes.  0 with *value set; -1 with
// errno EINVAL when no digit starts the text or, for number_end::whole_text,
// anything follows the digits; ERANGE when the number is above max, with
// *value set to max for callers that hold a value there.
int parse_number(const char* text, int base, number_end end, std::uint64_t max,
                 std::uint64_t* value);
