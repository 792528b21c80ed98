// Placeholder until implemented.
#include "install/metadata_log.h"
void write_log_entry(const install_settings&, const char*, const char*, const struct timespec*,
                     const char*, const char*, off_t) {}
