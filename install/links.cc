// Placeholder until implemented.
#include "install/links.h"
#include "platform/err.h"
void create_link(install_settings&, const char*, const char*, const struct stat*) {
  errx(64, "-l is not available yet");
}
int hard_link_atomically(install_settings&, const char*, const char*, const struct stat*) { return -1; }
void symlink_atomically(install_settings&, const char*, const char*, const struct stat*) {}
char* relative_link_text(const char*, const char*, char* result) { return result; }
