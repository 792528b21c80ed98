/*
 * Gives the project's two error numbers texts and leaves others to strerror.
 */
#include "platform/eftype.h"

#include <cstring>

const char* error_text(int code) {
  if (code == EFTYPE) return "Inappropriate file type or format";
  if (code == ENOTOURS) return "File belongs to another user or has other links";
  return std::strerror(code);
}
