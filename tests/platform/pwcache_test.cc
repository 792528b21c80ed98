#include "platform/pwcache.h"

#include <grp.h>
#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Pwcache, SystemDatabasesKnowRoot) {
  uid_t uid = 77;
  gid_t gid = 77;
  ASSERT_EQ(uid_from_user("root", &uid), 0);
  EXPECT_EQ(uid, 0u);
  ASSERT_NE(::getgrgid(0), nullptr);
  std::string root_group = ::getgrgid(0)->gr_name;
  ASSERT_EQ(gid_from_group(root_group.c_str(), &gid), 0);
  EXPECT_EQ(gid, 0u);
}

TEST(Pwcache, UnknownAndEmptyNamesAreRefusedAndLeaveTheIdAlone) {
  const char* const unknown[] = {"", "no-such-user-x9q", "0", "root "};
  for (const char* name : unknown) {
    uid_t uid = 77;
    gid_t gid = 77;
    EXPECT_EQ(uid_from_user(name, &uid), -1) << '"' << name << '"';
    EXPECT_EQ(gid_from_group(name, &gid), -1) << '"' << name << '"';
    EXPECT_EQ(uid, 77u);
    EXPECT_EQ(gid, 77u);
  }
  uid_t uid = 77;
  EXPECT_EQ(uid_from_user(nullptr, &uid), -1);
  gid_t gid = 77;
  EXPECT_EQ(gid_from_group(nullptr, &gid), -1);
}

}  // namespace
