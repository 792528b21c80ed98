/*
 * Turns leading digits into a bounded number, checking syntax before range, so trailing text gives
 * EINVAL even after an overflow.
 */
#include "platform/number.h"

#include <cerrno>
#include <cstdlib>

int parse_number(const char* text, int base, number_end end, std::uint64_t max,
                 std::uint64_t* value) {
  if (text[0] < '0' || text[0] > '9') {
    errno = EINVAL;
    return -1;
  }
  char* rest = nullptr;
  errno = 0;
  const unsigned long long read = std::strtoull(text, &rest, base);
  if (end == number_end::whole_text && *rest != '\0') {
    errno = EINVAL;
    return -1;
  }
  // strtoull saturates on overflow, so with max at UINT64_MAX only errno reveals it.
  if (errno == ERANGE || read > max) {
    *value = max;
    errno = ERANGE;
    return -1;
  }
  *value = read;
  return 0;
}
