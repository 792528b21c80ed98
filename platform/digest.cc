// Placeholder until implemented.
#include "platform/digest.h"
void hash_init(hash_context& context, hash_algorithm algorithm) { context.algorithm = algorithm; }
void hash_update(hash_context&, const void*, std::size_t) {}
char* hash_end(hash_context&) { return nullptr; }
char* hash_file(hash_algorithm, const char*) { return nullptr; }
