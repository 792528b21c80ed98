#include "install/digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "install/settings.h"
#include "platform/io_buffer.h"
#include "platform/owners.h"
#include "support/case_names.h"
#include "support/test_support.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

using test_support::temp_dir;

// Digest texts are released with free, so the default deleter of unique_ptr, which uses delete,
// would not match them.
struct text_deleter {
  void operator()(char* text) const { std::free(text); }
};
using owned_text = std::unique_ptr<char, text_deleter>;

std::string text_or_null(const char* text) {
  return text != nullptr ? text : "(null)";
}

install_settings with_digest(digest_type type) {
  install_settings state;
  state.digest = type;
  return state;
}

// A pattern that differs from block to block, so a digest fed the blocks in
// the wrong order, or one block twice, comes out wrong.
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // The xorshift state must not start at zero, since zero would map to itself and every byte would
  // be the same. The fixed seed makes each call repeat the same bytes, and a shorter pattern is a
  // prefix of a longer one.
  std::uint32_t x = 2463534242u;
  for (auto& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

off_t offset_of(int fd) {
  // Seeking by zero from the current position reports the offset without moving it.
  return lseek(fd, 0, SEEK_CUR);
}

// ---------------------------------------------------------------------------
// The five digests through the installer's operations.

struct vector_case {
  digest_type type;
  const char* name;
  const char* empty;
  const char* abc;
};

const vector_case VECTORS[] = {
    {DIGEST_MD5, "md5", "d41d8cd98f00b204e9800998ecf8427e", "900150983cd24fb0d6963f7d28e17f72"},
    {DIGEST_RMD160, "rmd160", "9c1185a5c5e9fc54612808977ee8f548b2258d31",
     "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {DIGEST_SHA1, "sha1", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {DIGEST_SHA256, "sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {DIGEST_SHA512, "sha512",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
     "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
     "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
};

class DigestOps : public testing::TestWithParam<vector_case> {};

TEST_P(DigestOps, StreamedAndWholeFileGiveTheKnownTexts) {
  const vector_case& v = GetParam();
  const install_settings state = with_digest(v.type);
  temp_dir dir;

  digest_context context;
  digest_start(state, context);
  // Splitting "abc" into one byte and two shows that the context carries its state from one feed
  // to the next.
  digest_feed(state, context, "a", 1);
  digest_feed(state, context, "bc", 2);
  owned_text streamed(digest_finish(state, context));
  EXPECT_EQ(text_or_null(streamed.get()), v.abc);

  // The same context is used again after a finish, so start has to clear it completely. Anything
  // left of "abc" would spoil the digest of no input.
  digest_start(state, context);
  owned_text empty(digest_finish(state, context));
  EXPECT_EQ(text_or_null(empty.get()), v.empty);

  test_support::write_file(dir / "abc", "abc");
  owned_text whole(digest_whole_file(state, (dir / "abc").c_str()));
  EXPECT_EQ(text_or_null(whole.get()), v.abc);
}

// A file of several read buffers: the whole-file digest and the streamed one
// in odd-sized pieces must agree.
TEST_P(DigestOps, WholeFileOfSeveralBuffersMatchesStreamedPieces) {
  const install_settings state = with_digest(GetParam().type);
  temp_dir dir;
  const std::string data = pattern(3 * 1024 * 1024 + 17);
  test_support::write_file(dir / "big", data);

  digest_context context;
  digest_start(state, context);
  // Pieces one byte over 64 KiB keep shifting against power-of-two block boundaries. The 3145745
  // bytes make 47 full pieces and a last one of 65506, which is why the length is clamped.
  for (std::size_t at = 0; at < data.size(); at += 65537)
    digest_feed(state, context, data.data() + at, std::min<std::size_t>(65537, data.size() - at));
  owned_text streamed(digest_finish(state, context));
  owned_text whole(digest_whole_file(state, (dir / "big").c_str()));
  // Stops here on null, because the next line compares a std::string with this raw pointer.
  ASSERT_NE(streamed, nullptr);
  EXPECT_EQ(text_or_null(whole.get()), streamed.get());
}

INSTANTIATE_TEST_SUITE_P(AllDigests, DigestOps, testing::ValuesIn(VECTORS),
                         test_support::case_name());

TEST(DigestOpsNone, NoneAndUnknownValuesYieldNoText) {
  temp_dir dir;
  test_support::write_file(dir / "f", "abc");
  // The casts pass in numbers that must behave like DIGEST_NONE. Start and feed are called for
  // them too, so these must tolerate a type that has no digest.
  for (auto type : {DIGEST_NONE, static_cast<digest_type>(6), static_cast<digest_type>(7)}) {
    const install_settings state = with_digest(type);
    digest_context context;
    digest_start(state, context);
    digest_feed(state, context, "abc", 3);
    EXPECT_EQ(digest_finish(state, context), nullptr) << type;
    EXPECT_EQ(digest_whole_file(state, (dir / "f").c_str()), nullptr) << type;
  }
}

TEST(DigestOpsWholeFile, MissingFileYieldsNoTextAndNoMessage) {
  temp_dir dir;
  const install_settings state = with_digest(DIGEST_SHA256);
  testing::internal::CaptureStderr();
  char* text = digest_whole_file(state, (dir / "missing").c_str());
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(text, nullptr);
  // Does nothing in the expected case, where text is null; it matters only if a digest came back
  // after all.
  std::free(text);
  EXPECT_EQ(printed, "");
}

TEST(IoBufferSize, FollowsPhysicalMemory) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  // The limit is strict: exactly 32768 pages, 128 MiB with 4 KiB pages, still gives the small
  // buffer.
  EXPECT_EQ(io_buffer_size(), pages > 32768 ? 1024u * 1024u : 128u * 1024u);
}

// ---------------------------------------------------------------------------
// files_differ

class FilesDiffer : public testing::Test {
 protected:
  // Opens a file with the contents, read-only, at offset 0.
  int open_with(const std::string& name, const std::string& contents) {
    test_support::write_file(dir_ / name, contents);
    int fd = open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC);
    // Not an ASSERT, which returns without a value and so cannot be used in a function returning
    // int. After a failed open the caller gets -1; otherwise it owns the descriptor.
    EXPECT_GE(fd, 0);
    return fd;
  }

  // An equal comparison with a digest wanted must give the digest of the new
  // contents; an unequal one leaves the slot empty.
  void expect_compare(const std::string& from, const std::string& to, bool equal) {
    SCOPED_TRACE(testing::Message() << "sizes " << from.size() << "/" << to.size());
    unique_fd from_fd(open_with("from", from));
    unique_fd to_fd(open_with("to", to));
    char* slot = nullptr;
    const int result =
        files_differ(sha256_, {from_fd.get(), from.size()}, {to_fd.get(), to.size()}, &slot);
    owned_text got(slot);
    if (!equal) {
      EXPECT_NE(result, 0);
      EXPECT_EQ(slot, nullptr);
    } else {
      EXPECT_EQ(result, 0);
      owned_text want(digest_whole_file(sha256_, (dir_ / "from").c_str()));
      ASSERT_NE(want, nullptr);
      EXPECT_EQ(text_or_null(slot), want.get());
    }
    EXPECT_EQ(offset_of(from_fd.get()), 0);
    EXPECT_EQ(offset_of(to_fd.get()), 0);
  }

  temp_dir dir_;
  const install_settings sha256_ = with_digest(DIGEST_SHA256);
};

TEST_F(FilesDiffer, EmptyFilesAreEqualWithTheDigestOfNothing) {
  expect_compare("", "", true);
}

// Differences placed on each side of the buffer-half boundaries, and at the
// very end: several reads, and the digest covers every block in order.
TEST_F(FilesDiffer, AcrossBufferBoundaries) {
  const std::size_t block = COMPARE_HALF_SIZE;
  // Three full halves and a tail of 7 bytes, so the last read is a short one.
  const std::size_t size = 3 * block + 7;
  const std::string base = pattern(size);
  expect_compare(base, base, true);
  for (std::size_t at :
       {std::size_t{0}, block - 1, block, block + 1, 3 * block - 1, 3 * block, size - 1}) {
    SCOPED_TRACE(testing::Message() << "difference at " << at);
    std::string changed = base;
    // Flipping one bit always changes the byte and keeps the length, so only the contents can
    // reveal the difference.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    expect_compare(base, changed, false);
  }
  // Exactly one buffer half: one full read, then the end.
  const std::string one_block = pattern(block);
  expect_compare(one_block, one_block, true);
}

TEST_F(FilesDiffer, DifferentSizesAreNotRead) {
  unique_fd from_fd(open_with("from", "0123456789"));
  unique_fd to_fd(open_with("to", "0123456789A"));
  ASSERT_EQ(lseek(from_fd.get(), 3, SEEK_SET), 3);
  ASSERT_EQ(lseek(to_fd.get(), 4, SEEK_SET), 4);
  char* slot = nullptr;
  EXPECT_NE(files_differ(sha256_, {from_fd.get(), 10}, {to_fd.get(), 11}, &slot), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(offset_of(from_fd.get()), 3);
  EXPECT_EQ(offset_of(to_fd.get()), 4);
}

// Files of any size are compared, with the digest of the new contents.
TEST_F(FilesDiffer, AnySizeIsCompared) {
  const std::string large = pattern(16 * 1024 * 1024) + "x";
  expect_compare(large, large, true);
  expect_compare(large, large.substr(0, large.size() - 1) + "y", false);
}

TEST_F(FilesDiffer, FilledSlotIsKeptAndNoneComputesNothing) {
  unique_fd from_fd(open_with("from", "same"));
  unique_fd to_fd(open_with("to", "same"));

  char kept[] = "from the strip step";
  char* slot = kept;
  EXPECT_EQ(files_differ(sha256_, {from_fd.get(), 4}, {to_fd.get(), 4}, &slot), 0);
  EXPECT_EQ(slot, kept);

  slot = nullptr;
  EXPECT_EQ(files_differ(with_digest(DIGEST_NONE), {from_fd.get(), 4}, {to_fd.get(), 4}, &slot), 0);
  EXPECT_EQ(slot, nullptr);

  // No slot at all: only the comparison.
  EXPECT_EQ(files_differ(sha256_, {from_fd.get(), 4}, {to_fd.get(), 4}, nullptr), 0);
}

// A target that yields fewer bytes than asked for is different, even when
// what it gave matches.
TEST_F(FilesDiffer, ShortTargetReadIsADifference) {
  unique_fd from_fd(open_with("from", "0123456789"));
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  unique_fd read_end(ends[0]);
  {
    unique_fd write_end(ends[1]);
    ASSERT_EQ(write(write_end.get(), "01234", 5), 5);
  }
  char* slot = nullptr;
  EXPECT_NE(files_differ(sha256_, {from_fd.get(), 10}, {read_end.get(), 10}, &slot), 0);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(FilesDiffer, SourceReadFailureIsADifference) {
  test_support::write_file(dir_ / "from", "0123456789");
  unique_fd from_fd(open((dir_ / "from").c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(from_fd.get(), 0);
  unique_fd to_fd(open_with("to", "0123456789"));
  char* slot = nullptr;
  EXPECT_NE(files_differ(sha256_, {from_fd.get(), 10}, {to_fd.get(), 10}, &slot), 0);
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
