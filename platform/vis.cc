// The vis(3) encoder.  Every encoded byte becomes at most four output bytes,
// so a buffer of 4 * length + 1 always suffices.
#include "platform/vis.h"

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t MAX_ENCODED = 4;

bool is_printable(unsigned char c) {
  return c >= 0x20 && c < 0x7f;
}

bool needs_encoding(unsigned char c, const char* extra) {
  // A backslash is always encoded, or the text could not be decoded again.
  if (c == '\\' || !is_printable(c)) return true;
  return extra != nullptr && std::strchr(extra, c) != nullptr;
}

std::size_t encode_octal(unsigned char c, char* out) {
  out[0] = '\\';
  out[1] = static_cast<char>('0' + ((c >> 6) & 07));
  out[2] = static_cast<char>('0' + ((c >> 3) & 07));
  out[3] = static_cast<char>('0' + (c & 07));
  return 4;
}

// The C escape for c, or 0 when C has none.
char c_escape(unsigned char c) {
  switch (c) {
    case '\n':
      return 'n';
    case '\t':
      return 't';
    case '\r':
      return 'r';
    case '\b':
      return 'b';
    case '\a':
      return 'a';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case ' ':
      return 's';
    case '\\':
      return '\\';
    default:
      return 0;
  }
}

std::size_t encode(unsigned char c, int flags, char* out) {
  if (flags & VIS_CSTYLE) {
    if (char escape = c_escape(c); escape != 0) {
      out[0] = '\\';
      out[1] = escape;
      return 2;
    }
  }
  // Octal for the rest: every reader of mtree files (libarchive's among
  // them) decodes it, so a link to a UTF-8 name comes back intact.
  return encode_octal(c, out);
}

}  // namespace

int strsnvis(char* dst, std::size_t dst_size, const char* src, int flags, const char* extra) {
  std::size_t length = 0;
  bool truncated = false;
  for (const char* p = src; *p != '\0'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    char piece[MAX_ENCODED];
    std::size_t n = 1;
    if (needs_encoding(c, extra)) {
      n = encode(c, flags, piece);
    } else {
      piece[0] = static_cast<char>(c);
    }
    // Only whole sequences go out, and one byte stays for the terminator.
    if (length + n >= dst_size) {
      truncated = true;
      break;
    }
    std::memcpy(dst + length, piece, n);
    length += n;
  }
  if (dst_size > 0) dst[length] = '\0';
  if (truncated) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<int>(length);
}

std::string vis_encoded(const char* src, int flags, const char* extra) {
  std::string encoded;
  vis_append(encoded, src, flags, extra);
  return encoded;
}

void vis_append(std::string& out, const char* src, int flags, const char* extra) {
  // Runs that need no encoding, the whole of most names, go in at once.
  for (const char* p = src; *p != '\0';) {
    const char* plain = p;
    while (*plain != '\0' && !needs_encoding(static_cast<unsigned char>(*plain), extra)) ++plain;
    out.append(p, static_cast<std::size_t>(plain - p));
    if (*plain == '\0') break;
    char piece[MAX_ENCODED];
    out.append(piece, encode(static_cast<unsigned char>(*plain), flags, piece));
    p = plain + 1;
  }
}
