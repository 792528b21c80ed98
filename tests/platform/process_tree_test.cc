// The processes below a process: children and theirs, also in a session of
// their own or forked by another thread, ended ones marked, and the errors.
#include "platform/process_tree.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace {

// Children the test forked, killed and reaped at its end; grandchildren
// end with their parents (a parent-death signal).
class ProcessTreeTest : public ::testing::Test {
 protected:
  ~ProcessTreeTest() override {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
  }

  // Forks a child that runs `body` and then waits to be killed.
  template <typename Body>
  pid_t fork_child(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      for (;;) pause();
    }
    if (pid > 0) children_.push_back(pid);
    return pid;
  }

  std::vector<pid_t> children_;
};

const process_entry* find(const std::vector<process_entry>& found, pid_t pid) {
  auto at = std::find_if(found.begin(), found.end(),
                         [&](const process_entry& entry) { return entry.pid == pid; });
  return at == found.end() ? nullptr : &*at;
}

TEST_F(ProcessTreeTest, FindsChildrenAndGrandchildrenInTheirOwnSessions) {
  int ids[2];
  ASSERT_EQ(pipe(ids), 0);
  pid_t child = fork_child([&] {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      setsid();
      for (;;) pause();
    }
    if (write(ids[1], &grandchild, sizeof grandchild) != sizeof grandchild) _exit(1);
  });
  ASSERT_GT(child, 0);
  pid_t grandchild = 0;
  ASSERT_EQ(read(ids[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  close(ids[0]);
  close(ids[1]);
  ASSERT_TRUE(test_support::wait_until([&] {
    return test_support::read_if_exists("/proc/" + std::to_string(grandchild) + "/stat")
               .find(") S") != std::string::npos;
  }));

  std::vector<process_entry> found{{1, 1, 'R', 1}};  // replaced, not added to
  ASSERT_EQ(list_descendants(getpid(), &found), 0);
  const process_entry* first = find(found, child);
  const process_entry* second = find(found, grandchild);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(find(found, 1), nullptr);
  EXPECT_LT(first, second) << "children come before theirs";
  EXPECT_EQ(second->group, grandchild) << "the session's group";
  EXPECT_EQ(first->group, getpgrp());
  EXPECT_TRUE(process_lives(*first));
  EXPECT_GT(second->started, 0u);
  EXPECT_GE(second->started, first->started);
}

TEST_F(ProcessTreeTest, MarksAChildThatEndedAndIsNotReaped) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  std::vector<process_entry> found;
  ASSERT_TRUE(test_support::wait_until([&] {
    const process_entry* entry =
        list_descendants(getpid(), &found) == 0 ? find(found, child) : nullptr;
    return entry != nullptr && entry->state == 'Z';
  }));
  EXPECT_FALSE(process_lives(*find(found, child)));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_EQ(list_descendants(getpid(), &found), 0);
  EXPECT_EQ(find(found, child), nullptr) << "reaped: gone from the list";
}

TEST_F(ProcessTreeTest, FindsTheChildrenOfEveryThread) {
  std::promise<pid_t> forked;
  std::promise<void> listed;
  std::thread other([&] {
    pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    forked.set_value(pid);
    listed.get_future().wait();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  });
  pid_t child = forked.get_future().get();
  std::vector<process_entry> found;
  int listing = list_descendants(getpid(), &found);
  listed.set_value();
  other.join();
  ASSERT_EQ(listing, 0);
  EXPECT_NE(find(found, child), nullptr) << "the other thread's child";
}

TEST_F(ProcessTreeTest, TheClockCountsAsTheStartTimes) {
  unsigned long long before = 0, after = 0;
  ASSERT_EQ(process_clock_now(&before), 0);
  pid_t child = fork_child([] {});
  ASSERT_GT(child, 0);
  ASSERT_EQ(process_clock_now(&after), 0);
  std::vector<process_entry> found;
  ASSERT_EQ(list_descendants(getpid(), &found), 0);
  const process_entry* entry = find(found, child);
  ASSERT_NE(entry, nullptr);
  EXPECT_LE(before, entry->started);
  EXPECT_LE(entry->started, after);
}

TEST_F(ProcessTreeTest, AProcessWithoutChildrenHasNone) {
  pid_t child = fork_child([] {});
  ASSERT_GT(child, 0);
  std::vector<process_entry> found{{1, 1, 'R', 1}};
  ASSERT_EQ(list_descendants(child, &found), 0);
  EXPECT_TRUE(found.empty());
}

TEST_F(ProcessTreeTest, AProcessThatDoesNotExistIsRefused) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);  // its id is free now
  std::vector<process_entry> found;
  errno = 0;
  EXPECT_EQ(list_descendants(child, &found), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(found.empty());
}

}  // namespace
