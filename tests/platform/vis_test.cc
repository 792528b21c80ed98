#include "platform/vis.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// The extra characters the metadata log passes for paths and link targets.
constexpr const char* LOG_EXTRA = " \t\n\\#";

struct vis_case {
  const char* input;
  int flags;
  const char* expected;
};
// The input with every byte outside printable ASCII as \xHH, and the style.
void PrintTo(const vis_case& c, std::ostream* os) {
  constexpr char HEX[] = "0123456789ABCDEF";
  *os << '"';
  for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(c.input); *byte != 0;
       ++byte) {
    if (*byte > ' ' && *byte < 0x7f && *byte != '\\') {
      *os << static_cast<char>(*byte);
    } else {
      *os << "\\x" << HEX[*byte >> 4] << HEX[*byte & 0xf];
    }
  }
  *os << "\" flags " << c.flags;
}

const vis_case VIS_CASES[] = {
    // Plain text passes unchanged in both styles.
    {"usr/bin/tool", VIS_OCTAL, "usr/bin/tool"},
    {"libdemo.so.1", VIS_CSTYLE, "libdemo.so.1"},
    {"", VIS_OCTAL, ""},
    {"a-b_c+d=e~f", VIS_OCTAL, "a-b_c+d=e~f"},
    // Octal: every extra and non-printable byte as a backslash and three digits.
    {"my file#1", VIS_OCTAL, "my\\040file\\0431"},
    {"a\tb\nc", VIS_OCTAL, "a\\011b\\012c"},
    {"back\\slash", VIS_OCTAL, "back\\134slash"},
    {"\x01\x1b\x7f", VIS_OCTAL, "\\001\\033\\177"},
    {"caf\xc3\xa9", VIS_OCTAL, "caf\\303\\251"},
    {"\x80\xff", VIS_OCTAL, "\\200\\377"},
    // C style: C's escapes where it has one, octal otherwise, which every
    // mtree reader decodes.
    {"a b", VIS_CSTYLE, "a\\sb"},
    {"a\tb\nc", VIS_CSTYLE, "a\\tb\\nc"},
    {"back\\slash", VIS_CSTYLE, "back\\\\slash"},
    {"x#y", VIS_CSTYLE, "x\\043y"},
    {"\r\b\a\v\f", VIS_CSTYLE, "\\r\\b\\a\\v\\f"},
    {"\x01\x1b\x7f", VIS_CSTYLE, "\\001\\033\\177"},
    {"caf\xc3\xa9", VIS_CSTYLE, "caf\\303\\251"},
    {"\x80\xa0\xff", VIS_CSTYLE, "\\200\\240\\377"},
    // Both styles: C escapes first, octal for the rest.
    {"a b\x01#", VIS_CSTYLE | VIS_OCTAL, "a\\sb\\001\\043"},
};

class VisCases : public testing::TestWithParam<vis_case> {};

TEST_P(VisCases, EncodesWithTheLogExtras) {
  const vis_case& c = GetParam();
  const std::string input = c.input;
  std::vector<char> buffer(4 * input.size() + 1, 'Z');
  int length = strsnvis(buffer.data(), buffer.size(), c.input, c.flags, LOG_EXTRA);
  EXPECT_EQ(std::string(buffer.data()), c.expected);
  EXPECT_EQ(length, static_cast<int>(std::string(c.expected).size()));
  // The encoder that appends, as the log's lines are made, gives the same
  // text after what was there.
  std::string appended = "./x ";
  vis_append(appended, c.input, c.flags, LOG_EXTRA);
  EXPECT_EQ(appended, std::string("./x ") + c.expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, VisCases, testing::ValuesIn(VIS_CASES));

TEST(Vis, ExtraCharactersAreOnlyEncodedWhenNamed) {
  char buffer[64];
  EXPECT_EQ(strsnvis(buffer, sizeof buffer, "a b#c", VIS_OCTAL, nullptr), 5);
  EXPECT_STREQ(buffer, "a b#c");
  EXPECT_EQ(strsnvis(buffer, sizeof buffer, "a b#c", VIS_OCTAL, "b"), 8);
  EXPECT_STREQ(buffer, "a \\142#c");
  // Tabs, newlines and backslashes are encoded even when not named.
  EXPECT_EQ(strsnvis(buffer, sizeof buffer, "\t\n\\", VIS_OCTAL, ""), 12);
  EXPECT_STREQ(buffer, "\\011\\012\\134");
}

TEST(Vis, WorstCaseFitsFourBytesPerInputByte) {
  const std::string input = "\x81 \t\n\\#\xff";
  for (int flags : {VIS_OCTAL, VIS_CSTYLE}) {
    std::vector<char> buffer(4 * input.size() + 1);
    EXPECT_GE(strsnvis(buffer.data(), buffer.size(), input.c_str(), flags, LOG_EXTRA), 0);
  }
}

TEST(Vis, TooSmallBufferFailsWithWholeSequencesAndATerminator) {
  char buffer[6] = "ZZZZZ";
  errno = 0;
  EXPECT_EQ(strsnvis(buffer, sizeof buffer, "a b c", VIS_OCTAL, LOG_EXTRA), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(buffer, "a\\040");
  // Exactly enough room: the text and its terminator.
  char exact[7];
  EXPECT_EQ(strsnvis(exact, sizeof exact, "a b", VIS_OCTAL, LOG_EXTRA), 6);
  EXPECT_STREQ(exact, "a\\040b");
  char none[1] = {'Z'};
  EXPECT_EQ(strsnvis(none, sizeof none, "a", VIS_OCTAL, LOG_EXTRA), -1);
  EXPECT_EQ(none[0], '\0');
}

std::string encoded(const std::string& text, int flags) {
  std::vector<char> buffer(4 * text.size() + 1);
  EXPECT_GE(strsnvis(buffer.data(), buffer.size(), text.c_str(), flags, LOG_EXTRA), 0);
  return buffer.data();
}

// An mtree reader this project did not write must get the names back byte
// for byte: paths in the octal style, link targets in the C style.
TEST(Vis, MtreeReaderDecodesBothStyles) {
  const char* bsdtar = "/usr/bin/bsdtar";
  if (::access(bsdtar, X_OK) != 0) GTEST_SKIP() << "bsdtar (libarchive-tools) is not installed";
  const std::string names[] = {
      "plain",  "with space",  "tab\there",   "new\nline",        "back\\slash",
      "hash#1", "caf\xc3\xa9", "ctl\x01\x7f", "high\x80\xa0\xff",
  };
  test_support::temp_dir dir;
  std::string manifest = "#mtree\n";
  for (std::size_t i = 0; i < std::size(names); ++i) {
    manifest += "./" + encoded(names[i], VIS_OCTAL) +
                " type=link mode=0777 link=" + encoded("target-" + names[i], VIS_CSTYLE) + "\n";
  }
  test_support::write_file(dir / "manifest", manifest);
  auto created =
      test_support::run_program({bsdtar, "-cf", dir / "out.tar", "@" + (dir / "manifest")});
  ASSERT_EQ(created.status, 0) << created.err;
  ASSERT_EQ(::mkdir((dir / "x").c_str(), 0755), 0);
  auto extracted = test_support::run_program({bsdtar, "-xf", dir / "out.tar", "-C", dir / "x"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (const std::string& name : names) {
    char target[256];
    ssize_t length = ::readlink((dir / "x/" + name).c_str(), target, sizeof target);
    ASSERT_GT(length, 0) << encoded(name, VIS_OCTAL);
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(length)), "target-" + name)
        << encoded(name, VIS_OCTAL);
  }
}

}  // namespace
