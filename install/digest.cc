// Placeholder until implemented.
#include "install/digest.h"
void digest_start(const install_settings&, digest_context&) {}
void digest_feed(const install_settings&, digest_context&, const void*, std::size_t) {}
char* digest_finish(const install_settings&, digest_context&) { return nullptr; }
char* digest_whole_file(const install_settings&, const char*) { return nullptr; }
int files_differ(const install_settings&, int, std::uint64_t, int, std::uint64_t, char**) { return 1; }
std::size_t io_buffer_size() { return 131072; }
