#include "platform/vis.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// The extra characters the metadata log passes for paths and link targets.
constexpr const char* LOG_EXTRA = " \t\n\\#";

struct vis_case {
  const char* input;
  int flags;
  const char* expected;
};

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
    // C style: C's escapes where it has one, the classic forms otherwise.
    {"a b", VIS_CSTYLE, "a\\sb"},
    {"a\tb\nc", VIS_CSTYLE, "a\\tb\\nc"},
    {"back\\slash", VIS_CSTYLE, "back\\\\slash"},
    {"x#y", VIS_CSTYLE, "x\\043y"},
    {"\r\b\a\v\f", VIS_CSTYLE, "\\r\\b\\a\\v\\f"},
    {"\x01\x1b", VIS_CSTYLE, "\\^A\\^["},
    {"\x7f", VIS_CSTYLE, "\\^?"},
    {"caf\xc3\xa9", VIS_CSTYLE, "caf\\M-C\\M-)"},
    {"\x80\xff", VIS_CSTYLE, "\\M^@\\M^?"},
    // High-bit bytes whose low half would need encoding stay one octal word.
    {"\xa0\xa3\xdc", VIS_CSTYLE, "\\240\\243\\334"},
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

}  // namespace
