// Placeholder until implemented.
#include "platform/mode.h"
#include <cerrno>
void* setmode(const char*) { errno = EINVAL; return nullptr; }
mode_t getmode(const void*, mode_t base) { return base; }
