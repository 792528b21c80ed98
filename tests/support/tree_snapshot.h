// A tree described line by line, so that two runs that should leave the same
// result can be compared whole: what each entry is, its mode, owner, size,
// contents or link text, and whether its modification time is one of the
// times the test set.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/test_support.h"

namespace test_support {

// Names for modification times a test gave its files: each is shown by its
// name, any other time as "new".
using known_times = std::map<long long, std::string>;  // nanoseconds since the epoch

inline long long time_in_nanoseconds(const struct timespec& time) {
  return static_cast<long long>(time.tv_sec) * 1000000000LL + time.tv_nsec;
}

// One line per entry under root (root itself left out), sorted by path:
// "path type mode uid:gid" and, for a regular file, its size, its time and
// its contents (a hash of them when they are no short text); for a symbolic link, its text.
inline std::string tree_snapshot(const std::string& root, const known_times& times = {}) {
  std::map<std::string, std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) continue;
    char head[128];
    const char* type = S_ISREG(status.st_mode)   ? "file"
                       : S_ISDIR(status.st_mode) ? "dir"
                       : S_ISLNK(status.st_mode) ? "link"
                                                 : "other";
    std::snprintf(head, sizeof head, " %s %04o %u:%u", type,
                  static_cast<unsigned>(status.st_mode & 07777),
                  static_cast<unsigned>(status.st_uid), static_cast<unsigned>(status.st_gid));
    std::string line = path.substr(root.size() + 1) + head;
    if (S_ISREG(status.st_mode)) {
      const auto known = times.find(time_in_nanoseconds(status.st_mtim));
      line += " size=" + std::to_string(status.st_size);
      line += " time=" + (known != times.end() ? known->second : std::string("new"));
      // Small texts as they are, anything else (a binary) by a hash.
      const std::string contents = read_file(path);
      if (contents.size() <= 256 && contents.find('\0') == std::string::npos) {
        line += " [" + contents + "]";
      } else {
        char hash[32];
        std::snprintf(hash, sizeof hash, " hash=%016zx", std::hash<std::string>{}(contents));
        line += hash;
      }
    } else if (S_ISLNK(status.st_mode)) {
      line += " -> " + std::filesystem::read_symlink(path).string();
    }
    lines[path] = line;
  }
  std::string snapshot;
  for (const auto& [path, line] : lines) snapshot += line + "\n";
  return snapshot;
}

}  // namespace test_support
