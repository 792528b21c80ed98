#include "platform/process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/owners.h"

namespace {

// The whole of a small /proc file into *text.  -1 with errno.
int read_file(const char* path, std::string* text) {
  unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() == -1) return -1;
  text->clear();
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got == -1 && errno == EINTR) continue;
    if (got == -1) return -1;
    if (got == 0) return 0;
    text->append(buffer, static_cast<size_t>(got));
  }
}

// Fills *entry from /proc/PID/stat: fields 3 (state), 5 (group) and 22
// (start time), counted after the name, which may hold spaces and ')'.
// -1 when the process is gone.
int read_entry(pid_t pid, process_entry* entry, std::string* text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (read_file(path, text) == -1) return -1;
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) {
    errno = EINVAL;
    return -1;
  }
  const char* at = text->c_str() + close + 2;
  entry->pid = pid;
  entry->state = *at;
  for (int field = 3; field < 22 && at != nullptr; ++field) {
    at = std::strchr(at, ' ');
    if (at != nullptr) ++at;
    if (at != nullptr && field + 1 == 5) entry->group = static_cast<pid_t>(std::atol(at));
  }
  if (at == nullptr) {
    errno = EINVAL;
    return -1;
  }
  entry->started = std::strtoull(at, nullptr, 10);
  return 0;
}

// Appends an entry for each child of each task of `pid`.  -1 with errno
// when its task directory cannot be read, or none of its tasks' children
// (ENOTSUP: a kernel without the "children" files).
int add_children(pid_t pid, std::vector<process_entry>* found, std::string* text) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return -1;
  bool any_read = false;
  while (dirent* task = readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    std::string children_path = std::string(path) + "/" + task->d_name + "/children";
    // A task that ended meanwhile has no children left to name.
    if (read_file(children_path.c_str(), text) == -1) continue;
    any_read = true;
    std::vector<pid_t> children;
    for (const char* at = text->c_str(); *at != '\0';) {
      char* end = nullptr;
      long child = std::strtol(at, &end, 10);
      if (end == at) break;
      children.push_back(static_cast<pid_t>(child));
      at = end;
    }
    for (pid_t child : children) {
      process_entry entry;
      if (read_entry(child, &entry, text) == 0) found->push_back(entry);
    }
  }
  closedir(tasks);
  if (any_read) return 0;
  errno = ENOTSUP;
  return -1;
}

}  // namespace

int process_clock_now(unsigned long long* ticks) {
  timespec now{};
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
  long hertz = sysconf(_SC_CLK_TCK);
  if (hertz <= 0) return -1;
  *ticks = static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(hertz) +
           static_cast<unsigned long long>(now.tv_nsec) * static_cast<unsigned long long>(hertz) /
               1000000000ULL;
  return 0;
}

int list_descendants(pid_t root, std::vector<process_entry>* found) {
  found->clear();
  std::string text;
  if (add_children(root, found, &text) == -1) {
    if (errno == ENOENT && access("/proc/self", F_OK) == 0) errno = ESRCH;
    return -1;
  }
  // The list is its own queue: each entry's children are added behind it.
  // A process that ended meanwhile has none.
  for (size_t next = 0; next < found->size(); ++next) {
    pid_t pid = (*found)[next].pid;
    if (process_lives((*found)[next])) add_children(pid, found, &text);
  }
  return 0;
}
