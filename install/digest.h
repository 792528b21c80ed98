// Digests of installed files and the content comparison behind -C.
#pragma once

#include <cstddef>
#include <cstdint>

#include "install/digest_type.h"
#include "install/settings.h"
#include "platform/digest.h"

// The digest an -h text names; false when the text names none.
bool lookup_digest(const char* name, digest_type& result);

using digest_context = hash_context;

// True when the settings ask for a digest (not DIGEST_NONE).
bool digest_wanted(const install_settings& state);

// Each operation does nothing (and yields no text) for DIGEST_NONE.
void digest_start(const install_settings& state, digest_context& context);
void digest_feed(const install_settings& state, digest_context& context, const void* data,
                 std::size_t length);
char* digest_finish(const install_settings& state, digest_context& context);
char* digest_whole_file(const install_settings& state, const char* path);
char* digest_whole_descriptor(const install_settings& state, int fd);

// One side of a comparison: the open file and its size.
struct compared_file {
  int fd = -1;
  std::uint64_t size = 0;
};

// 0 when the contents are equal, 1 when they differ, -1 (errno ENOMEM) when
// there is no memory for the comparison; files of any size
// are compared, streaming through the comparison buffer.  With an empty digest slot and a digest
// selected, an equal comparison leaves the digest text of the new contents in *digest_slot.
int files_differ(const install_settings& state, compared_file from, compared_file to,
                 char** digest_slot);

// Size of one half of the comparison buffer.  Small on purpose: both halves
// stay in the processor's cache between the reads and the comparison, which
// makes comparing four times as fast as with halves of a megabyte.
constexpr std::size_t COMPARE_HALF_SIZE = 64 * 1024;
