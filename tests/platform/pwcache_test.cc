#include "platform/pwcache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A tiny user and group database: alice (1001) and staff (20).  It counts
// what the cache asks of it.
struct fake_counts {
  int starts = 0;
  int last_stay_open = -1;
  int by_name = 0;
  bool start_result = true;
};
fake_counts users;
fake_counts groups;

passwd alice_record{};
group staff_record{};

int fake_user_start(int stay_open) {
  ++users.starts;
  users.last_stay_open = stay_open;
  return users.start_result ? 1 : 0;
}
passwd* fake_user_by_name(const char* name) {
  ++users.by_name;
  if (std::strcmp(name, "alice") != 0) return nullptr;
  alice_record.pw_uid = 1001;
  return &alice_record;
}

int fake_group_start(int stay_open) {
  ++groups.starts;
  groups.last_stay_open = stay_open;
  return groups.start_result ? 1 : 0;
}
group* fake_group_by_name(const char* name) {
  ++groups.by_name;
  if (std::strcmp(name, "staff") != 0) return nullptr;
  staff_record.gr_gid = 20;
  return &staff_record;
}

int system_start(int) {
  return 1;
}

// Every test starts on the system databases and leaves them in place.
class PwcacheTest : public testing::Test {
 protected:
  void SetUp() override { restore_system(); }
  void TearDown() override { restore_system(); }

  static void restore_system() {
    ASSERT_EQ(pwcache_userdb(system_start, ::getpwnam), 0);
    ASSERT_EQ(pwcache_groupdb(system_start, ::getgrnam), 0);
    users = fake_counts{};
    groups = fake_counts{};
  }

  static void use_fakes() {
    ASSERT_EQ(pwcache_userdb(fake_user_start, fake_user_by_name), 0);
    ASSERT_EQ(pwcache_groupdb(fake_group_start, fake_group_by_name), 0);
  }
};

TEST_F(PwcacheTest, SystemDatabasesKnowRoot) {
  uid_t uid = 77;
  gid_t gid = 77;
  ASSERT_EQ(uid_from_user("root", &uid), 0);
  EXPECT_EQ(uid, 0u);
  ASSERT_NE(::getgrgid(0), nullptr);
  std::string root_group = ::getgrgid(0)->gr_name;
  ASSERT_EQ(gid_from_group(root_group.c_str(), &gid), 0);
  EXPECT_EQ(gid, 0u);
}

TEST_F(PwcacheTest, UnknownAndEmptyNamesAreRefusedAndLeaveTheIdAlone) {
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
}

TEST_F(PwcacheTest, RegisteredDatabaseAnswersInsteadOfTheSystem) {
  use_fakes();
  uid_t uid = 0;
  gid_t gid = 0;
  EXPECT_EQ(uid_from_user("alice", &uid), 0);
  EXPECT_EQ(uid, 1001u);
  EXPECT_EQ(gid_from_group("staff", &gid), 0);
  EXPECT_EQ(gid, 20u);
  // root exists on the system but not in the registered database.
  EXPECT_EQ(uid_from_user("root", &uid), -1);
  EXPECT_EQ(uid, 1001u);
  EXPECT_EQ(users.starts, 1);
  EXPECT_NE(users.last_stay_open, 0);
  EXPECT_EQ(groups.starts, 1);
  // The empty name never reaches the database.
  int asked = users.by_name;
  EXPECT_EQ(uid_from_user("", &uid), -1);
  EXPECT_EQ(users.by_name, asked);
}

TEST_F(PwcacheTest, AnswersAreRememberedUntilTheNextRegistration) {
  use_fakes();
  uid_t uid = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(uid_from_user("alice", &uid), 0);
    EXPECT_EQ(uid_from_user("bob", &uid), -1);
  }
  EXPECT_EQ(users.by_name, 2);
  use_fakes();
  EXPECT_EQ(uid_from_user("alice", &uid), 0);
  EXPECT_EQ(users.by_name, 3);
  EXPECT_EQ(users.starts, 2);
}

TEST_F(PwcacheTest, DatabaseThatCannotStartFindsNothing) {
  use_fakes();
  users.start_result = false;
  groups.start_result = false;
  uid_t uid = 5;
  gid_t gid = 5;
  EXPECT_EQ(uid_from_user("alice", &uid), -1);
  EXPECT_EQ(gid_from_group("staff", &gid), -1);
  EXPECT_EQ(users.by_name, 0);
  // A later lookup tries to start it again.
  users.start_result = true;
  EXPECT_EQ(uid_from_user("alice", &uid), 0);
  EXPECT_EQ(uid, 1001u);
}

TEST_F(PwcacheTest, RegistrationWithAMissingOperationFailsAndKeepsTheOldOne) {
  EXPECT_EQ(pwcache_userdb(nullptr, fake_user_by_name), -1);
  EXPECT_EQ(pwcache_userdb(fake_user_start, nullptr), -1);
  EXPECT_EQ(pwcache_groupdb(fake_group_start, nullptr), -1);
  uid_t uid = 7;
  EXPECT_EQ(uid_from_user("root", &uid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(users.by_name, 0);
}

}  // namespace
