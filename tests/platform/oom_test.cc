// The out-of-memory score a command gets back.  Runs in a child: it changes
// the process's score.
#include "platform/oom.h"

#include <string>

#include <gtest/gtest.h>

#include "support/own_process.h"
#include "support/test_support.h"

namespace {

TEST(OomTest, RestoreWritesBackTheOriginalScore) {
  test_support::in_child([] {
    // Start from a known, raisable score so the child can always write it.
    std::string path = "/proc/self/oom_score_adj";
    test_support::write_file(path, "100\n");
    std::string original = test_support::read_file(path);
    if (original != "100\n") return 1;
    oom_score saved;
    oom_protect(&saved);  // -1000 where allowed; refused without the privilege
    std::string protected_score = test_support::read_file(path);
    if (protected_score != "-1000\n" && protected_score != original) return 2;
    test_support::write_file(path, "300\n");  // as if changed since
    oom_restore(&saved);
    return test_support::read_file(path) == original ? 0 : 3;
  });
}

TEST(OomTest, RestoreWithoutProtectDoesNothing) {
  std::string before = test_support::read_file("/proc/self/oom_score_adj");
  oom_score none;
  oom_restore(&none);
  EXPECT_EQ(test_support::read_file("/proc/self/oom_score_adj"), before);
}

}  // namespace
