// Message digests on GNU Nettle: start, feed and finish a digest, or take
// that of a whole file.  Texts are lower-case hexadecimal, NUL-terminated,
// allocated with malloc and freed by the receiver.
#pragma once

#include <cstddef>

#include <nettle/nettle-meta.h>
#include <nettle/sha2.h>

// Nettle describes each algorithm (nettle_md5, nettle_ripemd160,
// nettle_sha1, nettle_sha256, nettle_sha512): its state's size and the
// functions that start, feed and finish it.
using hash_algorithm = nettle_hash;

// A digest in progress: the algorithm and room for the largest state.
struct hash_context {
  const hash_algorithm* algorithm = nullptr;
  alignas(std::max_align_t) unsigned char state[sizeof(sha512_ctx)];
};

void hash_init(hash_context& context, const hash_algorithm& algorithm);
void hash_update(hash_context& context, const void* data, std::size_t length);
// Finishes the context; nullptr when the text cannot be allocated.
char* hash_end(hash_context& context);
// Digest of a whole regular file; nullptr when it cannot be opened or read
// or is no regular file (EFTYPE).  The open never waits on a FIFO.
char* hash_file(const hash_algorithm& algorithm, const char* path);
// Digest of all of an open file, from its first byte whatever the
// descriptor's offset, which stays where it was; nullptr on a read error.
char* hash_descriptor(const hash_algorithm& algorithm, int fd);
