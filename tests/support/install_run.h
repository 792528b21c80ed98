// Helpers for the installer's whole-program tests: running the built program
// in a directory, looking at what it left there, and inode attributes.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace test_support {

// Runs the installer built with the tests, in cwd, with extra environment.
inline run_result run_install(const std::string& cwd, const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {},
                              const std::vector<std::string>& unset_env = {}) {
  std::vector<std::string> argv{INSTALL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  run_options options;
  options.cwd = cwd;
  options.env = env;
  options.unset_env = unset_env;
  return run_program(argv, options);
}

// The usage text the built installer prints on standard error for a command
// line without operands: what every refusal that shows the usage ends with.
inline const std::string& printed_install_usage() {
  static const std::string usage = run_program({INSTALL_BINARY}).err;
  return usage;
}

// A test of the built installer in a fresh directory of its own, where it runs.
class InstallProgramTest : public ::testing::Test {
 protected:
  std::string at(const std::string& name) const { return dir_ / name; }
  run_result install(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {}) {
    return run_install(dir_.path(), args, env);
  }
  // Runs the installer under strace, which writes the system calls named by
  // `calls` (a strace -e trace= list) to at("trace"), descriptors shown
  // with the files they are open on.
  run_result install_traced(const std::string& calls, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-y", "-o", at("trace")};
    argv.insert(argv.end(), {"-e", "trace=" + calls, INSTALL_BINARY});
    argv.insert(argv.end(), args.begin(), args.end());
    run_options options;
    options.cwd = dir_.path();
    options.env = env;
    options.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // no leak checker under ptrace
    options.unset_env = {"DONTSTRIP"};
    return run_program(argv, options);
  }
  temp_dir dir_;
};

inline struct stat stat_of(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0)
    throw std::runtime_error("stat " + path + ": " + std::strerror(errno));
  return status;
}

inline struct stat lstat_of(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0)
    throw std::runtime_error("lstat " + path + ": " + std::strerror(errno));
  return status;
}

inline unsigned permission_bits(const std::string& path) {
  return static_cast<unsigned>(stat_of(path).st_mode & 07777);
}

// Names in a directory that a failed or finished install must not leave.
inline std::vector<std::string> leftover_temporaries(const std::string& path) {
  std::vector<std::string> found;
  for (const auto& name : list_directory(path))
    if (name.rfind("INS@", 0) == 0 || name.find(".inst.") != std::string::npos)
      found.push_back(name);
  return found;
}

// Inode attributes (FS_*_FL); -1 when the file system keeps none.
inline long inode_flags(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = 0;
  int result = ioctl(fd, FS_IOC_GETFLAGS, &flags);
  close(fd);
  return result == 0 ? flags : -1;
}

// Sets or clears the immutable, append-only and no-dump bits; false on failure.
inline bool set_inode_flags(const std::string& path, int wanted) {
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = (flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL)) | wanted;
    done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return done;
}

// Takes the immutable and append-only bits off every entry of a tree, so
// that TempDir can remove it after a test that set them.
inline void clear_protect_flags(const std::string& directory) {
  for (const auto& name : list_directory(directory)) {
    std::string path = directory + "/" + name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) continue;
    if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) {
      long flags = inode_flags(path);
      if (flags > 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
        set_inode_flags(path, static_cast<int>(flags & FS_NODUMP_FL));
    }
    if (S_ISDIR(status.st_mode)) clear_protect_flags(path);
  }
}

}  // namespace test_support

namespace test_support {

// The start of an argument vector that runs the installer without root's
// rights: as root, a copy of the program in dir run as nobody through
// setpriv (dir is opened to others for it); otherwise the program itself.
// Empty when that is not possible here.
inline std::vector<std::string> unprivileged_install(const temp_dir& dir) {
  if (geteuid() != 0) return {INSTALL_BINARY};
  if (access("/usr/bin/setpriv", X_OK) != 0) return {};
  if (chmod(dir.path().c_str(), 0755) != 0) return {};
  return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
          program_copy(dir, INSTALL_BINARY, "install")};
}

// Runs the command line unprivileged_install gave, with args, in cwd.
inline run_result run_unprivileged(std::vector<std::string> argv, const std::string& cwd,
                                   const std::vector<std::string>& args) {
  argv.insert(argv.end(), args.begin(), args.end());
  run_options options;
  options.cwd = cwd;
  return run_program(argv, options);
}

// A directory in dir that the unprivileged installer may write into.
inline std::string unprivileged_work_directory(const temp_dir& dir) {
  if (geteuid() != 0) return dir.path();
  std::string work = dir / "work";
  if (mkdir(work.c_str(), 0755) != 0 || chown(work.c_str(), 65534, 65534) != 0)
    throw std::runtime_error("cannot prepare " + work);
  return work;
}

}  // namespace test_support
