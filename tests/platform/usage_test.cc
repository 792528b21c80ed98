// Usage texts under another program name: the form lines name it, their
// continuations move with it, everything else stays.
#include "platform/usage.h"

#include <string>

#include <gtest/gtest.h>

#include "support/case_names.h"

namespace {

using test_support::PrintTo;  // table cases show as their names

constexpr char TEXT[] =
    "usage: tool [-ab] [-c count]\n"
    "            [-d dir] file\n"
    "       tool -x [-v] directory ...\n"
    "command arguments ...\n"
    "  --all   -a  Everything\n";

struct rename_case {
  const char* name;
  const char* program;
  const char* expected;
};

const rename_case RENAMES[] = {
    {"Same", "tool", TEXT},
    {"Longer", "sys-tool",
     "usage: sys-tool [-ab] [-c count]\n"
     "                [-d dir] file\n"
     "       sys-tool -x [-v] directory ...\n"
     "command arguments ...\n"
     "  --all   -a  Everything\n"},
    {"Shorter", "t",
     "usage: t [-ab] [-c count]\n"
     "         [-d dir] file\n"
     "       t -x [-v] directory ...\n"
     "command arguments ...\n"
     "  --all   -a  Everything\n"},
};

class UsageUnderName : public testing::TestWithParam<rename_case> {};

TEST_P(UsageUnderName, NamesTheProgramAndKeepsTheColumns) {
  EXPECT_EQ(usage_under_name(TEXT, "tool", GetParam().program), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, UsageUnderName, testing::ValuesIn(RENAMES),
                         test_support::case_name());

// A word that only begins like the program's name is not the name.
TEST(UsageUnderName, OnlyTheNameAtAFormsStartIsReplaced) {
  EXPECT_EQ(usage_under_name("usage: tool x\n       toolbox\n", "tool", "t"),
            "usage: t x\n       toolbox\n");
}

}  // namespace
