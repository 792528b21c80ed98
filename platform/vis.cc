// Placeholder until implemented.
#include "platform/vis.h"
int strsnvis(char* dst, std::size_t dst_size, const char*, int, const char*) {
  if (dst_size > 0) dst[0] = '\0';
  return -1;
}
