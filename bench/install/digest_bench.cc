// SHA-256 throughput of the installer's digest layer against Nettle called
// directly, on the 1 MiB blocks the copy and comparison loops feed it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/digest.h"

namespace {

// Times SHA-256 over one shared 1 MiB pattern: Nettle's update called directly, the same work
// through the digest layer's context, and a whole temporary file through hash_file. The two update
// cases keep one context running across iterations, leaving set-up and the final digest untimed,
// so their rates differ by the layer's cost per block. The file case makes a complete digest in
// every iteration.
constexpr std::size_t BLOCK = 1024 * 1024;

const std::vector<std::uint8_t>& block() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> bytes(BLOCK);
    // The shift adds one every 512 bytes, so the 256-byte cycle of i * 131 does not simply repeat:
    // byte 0 is 0, while byte 512 is 67072 + 1, kept as 1.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
    return bytes;
  }();
  return data;
}

void nettle_sha256_update(benchmark::State& state) {
  const auto& data = block();
  sha256_ctx context;
  sha256_init(&context);
  for (auto _ : state) {
    sha256_update(&context, data.size(), data.data());
    benchmark::ClobberMemory();
  }
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, sizeof digest, digest);
  benchmark::DoNotOptimize(digest);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(nettle_sha256_update);

void layer_hash_update_sha256(benchmark::State& state) {
  const auto& data = block();
  hash_context context;
  hash_init(context, nettle_sha256);
  for (auto _ : state) {
    hash_update(context, data.data(), data.size());
    benchmark::ClobberMemory();
  }
  std::free(hash_end(context));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(data.size()));
}
BENCHMARK(layer_hash_update_sha256);

// A whole file read through the page cache: reading plus hashing.
void layer_hash_file_sha256(benchmark::State& state) {
  const std::size_t size = 64 * BLOCK;
  // mkstemp fills in the X's in place, so this must be a writable array; hash_file and unlink then
  // use the resulting name.
  char path[] = "/tmp/digest-bench.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) {
    state.SkipWithError("mkstemp failed");
    return;
  }
  const auto& data = block();
  bool written = true;
  // A short write counts as failure, since the byte rate below assumes that all 64 MiB are there.
  for (std::size_t at = 0; at < size && written; at += data.size())
    written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!written) {
    ::unlink(path);
    state.SkipWithError("write failed");
    return;
  }
  for (auto _ : state) {
    char* text = hash_file(nettle_sha256, path);
    benchmark::DoNotOptimize(text);
    std::free(text);
  }
  ::unlink(path);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(layer_hash_file_sha256)->Unit(benchmark::kMillisecond);

}  // namespace
