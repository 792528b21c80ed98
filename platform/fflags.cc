// Placeholder until implemented.
#include "platform/fflags.h"
#include <cerrno>
int strtofflags(char**, unsigned long*, unsigned long*) { return 1; }
int chflags(const char*, unsigned long) { errno = EOPNOTSUPP; return -1; }
int fchflags(int, unsigned long) { errno = EOPNOTSUPP; return -1; }
uint32_t path_file_flags(const char*, bool) { return 0; }
uint32_t fd_file_flags(int) { return 0; }
