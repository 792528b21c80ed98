// The out-of-memory score a command gets back.  Runs in a child: it changes
// the process's score.
#include "platform/oom.h"

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

TEST(OomTest, RestoreWritesBackTheOriginalScore) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0)
    _exit([] {
      // Start from a known, raisable score so the child can always write it.
      std::string path = "/proc/self/oom_score_adj";
      test_support::write_file(path, "100\n");
      std::string original = test_support::read_file(path);
      if (original != "100\n") return 1;
      oom_protect();  // -1000 where allowed; refused without the privilege
      std::string protected_score = test_support::read_file(path);
      if (protected_score != "-1000\n" && protected_score != original) return 2;
      test_support::write_file(path, "300\n");  // as if changed since
      oom_restore();
      return test_support::read_file(path) == original ? 0 : 3;
    }());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

TEST(OomTest, RestoreWithoutProtectDoesNothing) {
  std::string before = test_support::read_file("/proc/self/oom_score_adj");
  oom_restore();
  EXPECT_EQ(test_support::read_file("/proc/self/oom_score_adj"), before);
}

}  // namespace
