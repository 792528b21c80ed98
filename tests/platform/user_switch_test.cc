// Dropping to another user for good.  It changes the process for good, so
// each check runs in a child.
#include "platform/user_switch.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/own_process.h"
#include "support/test_support.h"

namespace {

using test_support::in_child;

TEST(UserSwitchTest, RootBecomesTheUserWithItsOwnGroupsOnly) {
  if (!test_support::running_as_root()) GTEST_SKIP() << "needs root";
  passwd* entry = getpwnam("nobody");
  if (entry == nullptr) GTEST_SKIP() << "no user nobody";
  uid_t uid = entry->pw_uid;
  gid_t gid = entry->pw_gid;
  in_child([entry, uid, gid] {
    // Extra groups of the caller must not survive the switch.
    gid_t extra[] = {0, 4, 27};
    if (setgroups(3, extra) != 0) return 1;
    if (switch_user(entry) != 0) return 2;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid) return 3;
    if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid) return 4;
    gid_t groups[64];
    int count = getgroups(64, groups);
    if (count < 1) return 5;
    for (int i = 0; i < count; ++i) {
      if (groups[i] == 0 || groups[i] == 4 || groups[i] == 27) return 5;  // nobody is in none
    }
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) return 6;  // no way back
    return 0;
  });
}

TEST(UserSwitchTest, UnprivilegedSwitchFails) {
  passwd* entry = getpwnam("nobody");
  if (entry == nullptr) GTEST_SKIP() << "no user nobody";
  in_child([entry] {
    if (getuid() == 0) {
      // Become someone else first, who may not switch to nobody.
      passwd* daemon_user = getpwnam("daemon");
      if (daemon_user == nullptr) return 0;
      if (setgid(daemon_user->pw_gid) != 0 || setuid(daemon_user->pw_uid) != 0) return 1;
    }
    errno = 0;
    if (switch_user(entry) != -1) return 2;
    return errno == EPERM ? 0 : 3;
  });
}

TEST(UserSwitchTest, NullEntryIsRefused) {
  errno = 0;
  EXPECT_EQ(switch_user(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
