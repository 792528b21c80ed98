// Message digests on GNU Nettle, in the shape of the classic Init / Update /
// End / File interface: texts are lower-case hexadecimal, NUL-terminated,
// allocated with malloc and freed by the receiver.
#pragma once

#include <cstddef>

#include <nettle/md5.h>
#include <nettle/ripemd160.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

enum class hash_algorithm { md5, rmd160, sha1, sha256, sha512 };

struct hash_context {
  hash_algorithm algorithm;
  union {
    md5_ctx md5;
    ripemd160_ctx rmd160;
    sha1_ctx sha1;
    sha256_ctx sha256;
    sha512_ctx sha512;
  };
};

void hash_init(hash_context& context, hash_algorithm algorithm);
void hash_update(hash_context& context, const void* data, std::size_t length);
// Finishes the context; nullptr when the text cannot be allocated.
char* hash_end(hash_context& context);
// Digest of a whole regular file; nullptr when it cannot be opened or read
// or is no regular file (EFTYPE).  The open never waits on a FIFO.
char* hash_file(hash_algorithm algorithm, const char* path);
// Digest of all of an open file, from its first byte whatever the
// descriptor's offset, which stays where it was; nullptr on a read error.
char* hash_descriptor(hash_algorithm algorithm, int fd);
