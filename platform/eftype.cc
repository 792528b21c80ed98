#include "platform/eftype.h"

#include <cstring>

const char* error_text(int code) {
  if (code == EFTYPE) return "Inappropriate file type or format";
  return std::strerror(code);
}
