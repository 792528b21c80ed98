#include "platform/number.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace {

struct number_case {
  const char* text;
  int base;
  number_end end;
  std::uint64_t max;
  int result;
  int error;  // errno when result is -1
  std::uint64_t value;
};

TEST(ParseNumber, ReadsOnlyDigitsAndRefusesTheRest) {
  constexpr std::uint64_t INT_LIMIT = 2147483647;
  const number_case cases[] = {
      {"42", 10, number_end::whole_text, INT_LIMIT, 0, 0, 42},
      {"0", 10, number_end::whole_text, INT_LIMIT, 0, 0, 0},
      {"", 10, number_end::whole_text, INT_LIMIT, -1, EINVAL, 0},
      {"-1", 10, number_end::whole_text, INT_LIMIT, -1, EINVAL, 0},
      {"+1", 10, number_end::whole_text, INT_LIMIT, -1, EINVAL, 0},
      {" 5", 10, number_end::whole_text, INT_LIMIT, -1, EINVAL, 0},
      {"5 ", 10, number_end::whole_text, INT_LIMIT, -1, EINVAL, 0},
      {"5x", 10, number_end::prefix, INT_LIMIT, 0, 0, 5},
      {"12\n", 10, number_end::prefix, INT_LIMIT, 0, 0, 12},
      {"0x10", 0, number_end::whole_text, INT_LIMIT, 0, 0, 16},
      {"010", 0, number_end::whole_text, INT_LIMIT, 0, 0, 8},
      {"010", 10, number_end::whole_text, INT_LIMIT, 0, 0, 10},
      {"0x10", 10, number_end::whole_text, INT_LIMIT, -1, EINVAL, 0},
      {"2147483648", 10, number_end::whole_text, INT_LIMIT, -1, ERANGE, INT_LIMIT},
      {"99999999999999999999999", 10, number_end::prefix, INT_LIMIT, -1, ERANGE, INT_LIMIT},
      {"4294967295", 10, number_end::whole_text, 4294967294, -1, ERANGE, 4294967294},
  };
  for (const number_case& c : cases) {
    std::uint64_t value = 0;
    errno = 0;
    EXPECT_EQ(parse_number(c.text, c.base, c.end, c.max, &value), c.result) << c.text;
    if (c.result == -1) {
      EXPECT_EQ(errno, c.error) << c.text;
    }
    if (c.result == 0 || c.error == ERANGE) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

}  // namespace
