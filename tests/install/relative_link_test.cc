// The text stored by -l rs: from the link's directory to the source.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "install/links.h"

namespace {

struct relative_case {
  const char* source;
  const char* link;
  const char* expected;
};

void PrintTo(const relative_case& c, std::ostream* os) {
  *os << c.source << " from " << c.link;
}

class RelativeLinkText : public testing::TestWithParam<relative_case> {};

TEST_P(RelativeLinkText, LeadsFromTheLinkDirectoryToTheSource) {
  const relative_case& c = GetParam();
  char result[PATH_BUFFER_SIZE];
  EXPECT_STREQ(relative_link_text(c.source, c.link, result), c.expected)
      << c.source << " from " << c.link;
}

constexpr relative_case relative_cases[] = {
    // The documented examples.
    {"/usr/lib/libfoo.so.1", "/usr/lib/libfoo.so", "libfoo.so.1"},
    {"/a/b/c", "/a/d/e", "../b/c"},
    {"/lib/foo.so", "/libexec/foo.so", "../lib/foo.so"},
    {"/a/b/c", "/a/b/c/d", "../c"},
    {"/a/b/c", "/x/y/z/w", "../../../a/b/c"},
    // A common prefix that ends inside a component is no common directory.
    {"/usr/lib64/x", "/usr/lib/y", "../lib64/x"},
    {"/usr/lib/y", "/usr/lib64/x", "../lib/y"},
    {"/ab", "/abc", "ab"},
    // The link beside the source, and below or above its directory.
    {"/a/b/c", "/a/b/link", "c"},
    {"/a/b/c", "/a/b/sub/link", "../c"},
    {"/a/b/sub/c", "/a/b/link", "sub/c"},
    // The root: link in "/", source in "/", source "/" itself.
    {"/a/b", "/link", "a/b"},
    {"/file", "/x/y/link", "../../file"},
    {"/", "/x/link", "../"},
    // Repeating components, where matching from the end would go wrong.
    {"/x/x/x", "/x/x/y", "x"},
    {"/a/x/x", "/b/x/x", "../../a/x/x"},
    {"/a/b/a/b", "/a/b/c", "a/b"},
    {"/a/a/a/a", "/a/b", "a/a/a"},
    // Identical texts lead to the last component.
    {"/a/b/c", "/a/b/c", "c"},
};

INSTANTIATE_TEST_SUITE_P(Examples, RelativeLinkText, testing::ValuesIn(relative_cases));

TEST(RelativeLinkTextLimits, ResultIsCutAtTheBufferSize) {
  // 1400 levels of "../" need 4200 bytes; the text stops at the buffer's
  // last byte.
  std::string link;
  for (int i = 0; i < 1400; ++i) link += "/d";
  link += "/link";
  char result[PATH_BUFFER_SIZE + 16];
  std::memset(result, 'Z', sizeof result);
  relative_link_text("/source", link.c_str(), result);
  EXPECT_EQ(std::strlen(result), PATH_BUFFER_SIZE - 1);
  EXPECT_EQ(std::string(result, 6), "../../");
  EXPECT_EQ(result[PATH_BUFFER_SIZE], 'Z') << "wrote past the buffer";
}

}  // namespace
