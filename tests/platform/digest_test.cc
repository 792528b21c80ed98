/*
 * Checks the digest functions against fixed texts for five algorithms, and then against each
 * other. Table-driven tests feed the same data in pieces of different sizes through a context and
 * compare the text with the table, then write data to files and expect the file digest to agree.
 * The remaining tests cover the form of the text, paths that yield none, and a descriptor that is
 * not at its start. Digest texts come back as owned C strings, which pass through one helper that
 * copies and frees them.
 */
#include "platform/digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/eftype.h"
#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

struct text_deleter {
  void operator()(char* text) const { std::free(text); }
};
using digest_text = std::unique_ptr<char, text_deleter>;

// Takes ownership of the text and frees it on return. A null result becomes "(null)", which
// matches no digest, so a failed call shows as an ordinary mismatch instead of building a string
// from null.
std::string take(char* text) {
  digest_text owned(text);
  return owned ? std::string(owned.get()) : std::string("(null)");
}

// Chunk must not be 0, or the loop would never advance on non-empty data. The last piece is cut to
// what remains: 1000000 bytes by 997 make 1003 full updates and one of 9 bytes. Empty data gets no
// update at all.
std::string digest_of(const hash_algorithm& algorithm, const std::string& data, std::size_t chunk) {
  hash_context context;
  hash_init(context, algorithm);
  for (std::size_t at = 0; at < data.size(); at += chunk)
    hash_update(context, data.data() + at, std::min(chunk, data.size() - at));
  return take(hash_end(context));
}

const std::string MILLION_A(1000000, 'a');

// The algorithm is held by reference, so copies of a case still refer to the library's own object.
struct vector_case {
  const hash_algorithm& algorithm;
  const char* name;
  const char* empty;
  const char* abc;
  const char* million_a;
};

const vector_case VECTORS[] = {
    {nettle_md5, "md5", "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72",
     "7707d6ae4e027c70eea2a935c2296f21"},
    {nettle_ripemd160, "rmd160", "9c1185a5c5e9fc54612808977ee8f548b2258d31",
     "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc", "52783243c1697bdbe16d37f97f68f08325dc1528"},
    {nettle_sha1, "sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {nettle_sha256, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {nettle_sha512, "sha512",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
     "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

class DigestVectors : public testing::TestWithParam<vector_case> {};

TEST_P(DigestVectors, KnownTextsInOneOrManyUpdates) {
  const vector_case& c = GetParam();
  EXPECT_EQ(digest_of(c.algorithm, "", 1), c.empty);
  EXPECT_EQ(digest_of(c.algorithm, "abc", 3), c.abc);
  EXPECT_EQ(digest_of(c.algorithm, "abc", 1), c.abc);
  // Uneven pieces cross every block boundary of the algorithms.
  EXPECT_EQ(digest_of(c.algorithm, MILLION_A, 997), c.million_a);
  EXPECT_EQ(digest_of(c.algorithm, MILLION_A, MILLION_A.size()), c.million_a);
}

TEST_P(DigestVectors, WholeFileEqualsTheStreamedDigest) {
  const vector_case& c = GetParam();
  test_support::temp_dir dir;

  test_support::write_file(dir / "empty", "");
  EXPECT_EQ(take(hash_file(c.algorithm, (dir / "empty").c_str())), c.empty);

  test_support::write_file(dir / "million", MILLION_A);
  EXPECT_EQ(take(hash_file(c.algorithm, (dir / "million").c_str())), c.million_a);

  // Several read buffers plus a partial one.
  std::string data(3 * 1024 * 1024 + 123, '\0');
  // The low byte of i * 7 repeats every 256 bytes, and i >> 12 shifts the pattern by one every
  // 4096: byte 0 is 0, byte 4096 is 1. Neighbouring 4096-byte blocks therefore differ.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 7 + (i >> 12)) & 0xff);
  test_support::write_file(dir / "large", data);
  EXPECT_EQ(take(hash_file(c.algorithm, (dir / "large").c_str())),
            digest_of(c.algorithm, data, data.size()));
}

INSTANTIATE_TEST_SUITE_P(AllAlgorithms, DigestVectors, testing::ValuesIn(VECTORS),
                         test_support::case_name());

TEST(DigestText, IsLowerCaseHexOfTheDigestLength) {
  // Two hex digits stand for each byte, so the 32 bytes of SHA-256 give 64 characters.
  const std::pair<const hash_algorithm*, std::size_t> lengths[] = {
      {&nettle_md5, 32},    {&nettle_ripemd160, 40}, {&nettle_sha1, 40},
      {&nettle_sha256, 64}, {&nettle_sha512, 128},
  };
  for (const auto& [algorithm, length] : lengths) {
    std::string text = digest_of(*algorithm, "The quick brown fox", 5);
    ASSERT_EQ(text.size(), length);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
  }
}

TEST(DigestFile, UnreadablePathsGiveNoText) {
  test_support::temp_dir dir;
  EXPECT_EQ(hash_file(nettle_sha256, (dir / "missing").c_str()), nullptr);
  // A directory opens but cannot be read.
  EXPECT_EQ(hash_file(nettle_sha256, dir.path().c_str()), nullptr);
  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Cleared so that an error left by the calls above cannot pass for this one's.
  errno = 0;
  EXPECT_EQ(hash_file(nettle_sha256, (dir / "fifo").c_str()), nullptr);
  EXPECT_EQ(errno, EFTYPE);
}

// The digest of an open file covers it from the first byte, wherever the
// descriptor stands, and leaves it standing there.
TEST(DigestFile, DescriptorDigestIsOfTheWholeFile) {
  test_support::temp_dir dir;
  test_support::write_file(dir / "abc", "abc");
  const int fd = open((dir / "abc").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // From offset 2 only "c" remains, so a digest taken from the current position would differ.
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(take(hash_descriptor(nettle_sha1, fd)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Moving by 0 from the current position only reports it, and succeeds only if the descriptor is
  // still open.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
  close(fd);
}

}  // namespace
