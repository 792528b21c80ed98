// Helpers for in-process tests that look at or change the test process
// itself: its open descriptors, and checks that must run in a child because
// they change the process for good (signal mask, title, user, scores).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

namespace test_support {

// Runs body in a forked child, which exits with what body returns: 0 when
// every check held, otherwise the number of the first that failed.
template <typename Body>
void in_child(Body body) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check number " << WEXITSTATUS(status);
}

// Descriptors open in this process, without the one that reads the list;
// with inheritable_only, only those without close-on-exec.
inline std::set<int> open_descriptors(bool inheritable_only = false) {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd == own) continue;
    if (inheritable_only) {
      int flags = fcntl(fd, F_GETFD);
      if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    }
    fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// Descriptors a command started from this process may inherit.
inline std::set<int> inheritable_descriptors() {
  return open_descriptors(true);
}

}  // namespace test_support
