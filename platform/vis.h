// The vis(3) encoder, for the styles the metadata log uses.
#pragma once

#include <cstddef>
#include <string>

constexpr int VIS_OCTAL = 0x01;   // every encoded character as \ddd
constexpr int VIS_CSTYLE = 0x02;  // \n, \t, \s, ... where C has a form, else \ddd

// Encodes src into dst (dst_size bytes, always NUL-terminated when
// dst_size > 0).  Non-printable characters and those in extra are encoded.
// Returns the encoded length, or -1 when dst was too small.
int strsnvis(char* dst, std::size_t dst_size, const char* src, int flags, const char* extra);

// src encoded as strsnvis encodes it, whole (four bytes for each of src's
// at the most).
std::string vis_encoded(const char* src, int flags, const char* extra);

// The same encoding appended to out, with no text of its own in between.
void vis_append(std::string& out, const char* src, int flags, const char* extra);
