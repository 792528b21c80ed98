#include "platform/eftype.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(Eftype, HasItsOwnText) {
  EXPECT_STREQ(error_text(EFTYPE), "Inappropriate file type or format");
}

TEST(Eftype, OtherNumbersKeepTheSystemText) {
  for (int code : {ENOENT, EACCES, ENOTDIR, EOPNOTSUPP, EXDEV}) {
    EXPECT_EQ(std::string(error_text(code)), std::string(std::strerror(code))) << code;
  }
}

TEST(Eftype, CollidesWithNoSystemErrorNumber) {
  // The kernel returns errors up to 4095; none of them may read as EFTYPE.
  EXPECT_GT(EFTYPE, 4095);
  for (int code = 1; code <= 4095; ++code) {
    ASSERT_NE(code, EFTYPE);
    EXPECT_STRNE(std::strerror(code), "Inappropriate file type or format") << code;
  }
}

}  // namespace
