#include "platform/mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ostream>

#include "support/test_support.h"

namespace {

// Symbolic clauses without a who read the umask when compiled, so every
// case runs under a known one and the test's own is put back afterwards.
class ModeTest : public testing::Test {
 private:
  test_support::scoped_umask known_umask_{022};
};

struct compiled_deleter {
  void operator()(void* block) const { std::free(block); }
};
using compiled_mode = std::unique_ptr<void, compiled_deleter>;

struct mode_case {
  const char* text;
  mode_t umask_value;
  mode_t base;
  mode_t expected;
};
void PrintTo(const mode_case& c, std::ostream* os) {
  *os << '"' << c.text << "\" umask " << std::oct << c.umask_value << " base " << c.base;
}

// The expected values are what chmod makes of each text.
const mode_case MODE_CASES[] = {
    // Octal numbers are absolute: the base and the umask do not matter.
    {"755", 022, 0, 0755},
    {"0", 022, 0777, 0},
    {"4755", 022, 0, 04755},
    {"07777", 077, 0, 07777},
    {"700", 022, 0644, 0700},
    {"0000644", 022, 0, 0644},
    // Applied to an empty base: u+x is only the owner's execute bit.
    {"u+x", 022, 0, 0100},
    {"u+x", 022, 0644, 0744},
    // X: a directory, or a mode with some execute bit already set.
    {"a+X", 022, 0, 0},
    {"a+X", 022, S_IFDIR, S_IFDIR | 0111},
    {"a+X", 022, 0644, 0644},
    {"a+X", 022, 0744, 0755},
    {"u+x,a+X", 022, 0644, 0755},
    {"go-X", 022, S_IFDIR | 0777, S_IFDIR | 0766},
    // No who: as a, but the umask keeps its bits from being added or taken.
    {"+x", 022, 0, 0111},
    {"+rwx", 077, 0, 0700},
    {"+w", 022, 0, 0200},
    {"-w", 022, 0777, 0577},
    {"=rw", 022, 0777, 0644},
    {"=", 022, 04777, 0},
    {"a+w", 022, 0, 0222},
    {"a-w", 022, 0777, 0555},
    {"a=", 022, 0777, 0},
    // Clauses, several operators in one clause, copies from a class.
    {"u=rwx,go=rx", 022, 0, 0755},
    {"ug+w,o-r", 022, 0444, 0660},
    {"u=rw-w+x", 022, 0, 0500},
    {"go=u", 022, 0700, 0777},
    {"g=u-w", 022, 0700, 0750},
    {"o=g", 022, 0750, 0755},
    {"u-x+g", 022, 0170, 0770},
    // Set-id and sticky bits follow their class.
    {"u=rwxs,go=rx", 022, 0, 04755},
    {"g+s", 022, 0755, 02755},
    {"o+s", 022, 0755, 0755},
    {"+s", 022, 0755, 06755},
    {"u-s", 022, 06755, 02755},
    {"+t", 022, 0755, 01755},
    {"o+t", 022, 0755, 01755},
    {"u+t", 022, 0755, 0755},
    {"a-st", 022, 07777, 0777},
    // The file type of the base passes through, even for an absolute mode.
    {"755", 022, S_IFDIR | 0700, S_IFDIR | 0755},
    {"u+w", 022, S_IFREG | 0444, S_IFREG | 0644},
};

class ModeCases : public ModeTest, public testing::WithParamInterface<mode_case> {};

TEST_P(ModeCases, CompileAndApply) {
  const mode_case& c = GetParam();
  ::umask(c.umask_value);
  compiled_mode compiled(setmode(c.text));
  ASSERT_NE(compiled, nullptr) << c.text;
  // Changing the umask after compiling must not change the result.
  ::umask(0);
  EXPECT_EQ(getmode(compiled.get(), c.base), c.expected)
      << std::oct << c.text << " on 0" << c.base << " with umask 0" << c.umask_value;
}

INSTANTIATE_TEST_SUITE_P(Texts, ModeCases, testing::ValuesIn(MODE_CASES));

// A mask given takes the umask's place, whatever the umask in force.
TEST_P(ModeCases, UnderAGivenMaskTheUmaskDoesNotCount) {
  const mode_case& c = GetParam();
  ::umask(c.umask_value == 0 ? 077 : 0);
  compiled_mode compiled(setmode_under_mask(c.text, c.umask_value));
  ASSERT_NE(compiled, nullptr) << c.text;
  EXPECT_EQ(getmode(compiled.get(), c.base), c.expected)
      << std::oct << c.text << " on 0" << c.base << " under mask 0" << c.umask_value;
}

TEST_F(ModeTest, WithoutAMaskAClauseWithoutAWhoActsAsA) {
  struct test_case {
    const char* text;
    mode_t base;
    mode_t expected;
  };
  const test_case cases[] = {{"+x", 0, 0111},      {"=rw", 0, 0666},   {"go=,+w", 0, 0222},
                             {"u=rw,+x", 0, 0711}, {"-w", 0777, 0555}, {"=rwx,-x", 0, 0666}};
  ::umask(077);
  for (const test_case& c : cases) {
    compiled_mode compiled(setmode_under_mask(c.text, 0));
    ASSERT_NE(compiled, nullptr) << c.text;
    EXPECT_EQ(getmode(compiled.get(), c.base), c.expected) << std::oct << c.text;
  }
}

TEST_F(ModeTest, RefusesTextsThatAreNoMode) {
  const char* const refused[] = {
      "",     "8",       "778",   "010000",   "99999999999999999999",
      "777 ", " 777",    "u",     "ugo",      "x",
      "rwx",  "u+x,",    ",u+x",  "u+x,,g+w", "u+z",
      "ux",   "u+x g+w", "a+x\n", "-1",       "u=7",
      "+S",
  };
  for (const char* text : refused) {
    errno = 0;
    compiled_mode compiled(setmode(text));
    EXPECT_EQ(compiled, nullptr) << '"' << text << '"';
    EXPECT_EQ(errno, EINVAL) << '"' << text << '"';
  }
  errno = 0;
  EXPECT_EQ(setmode(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(ModeTest, CompiledModeIsReusable) {
  compiled_mode compiled(setmode("go-w,u+x"));
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(getmode(compiled.get(), 0666), 0744u);
  EXPECT_EQ(getmode(compiled.get(), 0777), 0755u);
  EXPECT_EQ(getmode(compiled.get(), 0), 0100u);
}

}  // namespace
