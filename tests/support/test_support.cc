#include "support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

int remove_entry(const char* path, const struct stat*, int, FTW*) {
  return ::remove(path) == 0 ? 0 : 0;  // keep going: remove what can be removed
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

temp_dir::temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/di-test.XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) fail("mkdtemp");
  path_ = buffer.data();
}

temp_dir::~temp_dir() {
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // keeps the walk from following symbolic links out of the tree.
  nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

argument_vector::argument_vector(const std::string& program,
                                 const std::vector<std::string>& words) {
  texts_.push_back(program);
  texts_.insert(texts_.end(), words.begin(), words.end());
  // Pointers are taken only once texts_ has its final size: growing the vector may move the
  // strings and leave earlier pointers dangling.
  for (std::string& text : texts_) pointers_.push_back(text.data());
  pointers_.push_back(nullptr);
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    // Only the part before '=' is compared, so PATH=/x in options.env drops an inherited PATH=/bin
    // here and is itself appended after the loop.
    std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& added : options.env)
      if (added.substr(0, added.find('=')) == name) replaced = true;
    for (const auto& removed : options.unset_env)
      if (removed == name) replaced = true;
    if (!replaced) environment.push_back(text);
  }
  for (const auto& added : options.env) environment.push_back(added);

  std::vector<char*> arg_pointers;
  // These pointers borrow from argv and environment, so neither may change before the spawn.
  for (const auto& arg : argv) arg_pointers.push_back(const_cast<char*>(arg.c_str()));
  arg_pointers.push_back(nullptr);
  std::vector<char*> env_pointers;
  for (const auto& entry : environment) env_pointers.push_back(const_cast<char*>(entry.c_str()));
  env_pointers.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // With close-on-exec the child keeps only the copies made as 0, 1 and 2. If it also held the
  // write end of its own input, it would never see end of file there.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0)
    fail("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The child gets the default signal mask and dispositions, whatever the
  // test runner has.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &empty);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int spawn_error = posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, arg_pointers.data(),
                                env_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent gives up the child's ends; while it held the write ends, the reads below could
  // never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_error != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawn returns its error instead of setting errno, which fail reads; it is stored after
    // the closes, as they may change errno.
    errno = spawn_error;
    fail("posix_spawn " + argv[0]);
  }

  run_result result;
  std::size_t written = 0;
  int input_fd = in_pipe[1];
  if (options.input.empty()) {
    close(input_fd);
    input_fd = -1;
  } else {
    // A write then takes only what the pipe has room for. A blocking write of a long input could
    // stall against a child that is itself blocked on output nobody reads.
    fcntl(input_fd, F_SETFL, O_NONBLOCK);
  }
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int count = 0;
    // Descriptors already closed are left out, so the slots shift from round to round and are told
    // apart by fd, not by index.
    if (out_fd >= 0) fds[count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[count++] = {err_fd, POLLIN, 0};
    if (input_fd >= 0) fds[count++] = {input_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      // After the kill the loop goes on in steps of at most a second, to collect output still in
      // the pipes.
      left = 1000;
    }
    int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(left));
    if (ready < 0 && errno != EINTR) fail("poll");
    if (ready <= 0) continue;
    for (int i = 0; i < count; ++i) {
      // A hang-up without data also gets through here, and the read then returns 0 and closes that
      // stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == input_fd) {
        ssize_t n = write(input_fd, options.input.data() + written, options.input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == options.input.size()) {
          close(input_fd);
          input_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        if (killed && n < 0) continue;
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
    // A descendant of the killed program may still hold the output pipes open, so draining ends
    // five seconds past the deadline.
    if (killed && std::chrono::steady_clock::now() > deadline + std::chrono::seconds(5)) break;
  }
  if (input_fd >= 0) close(input_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);

  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  // A program killed by SIGKILL (9) is reported as 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

std::string read_if_exists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void write_file(const std::string& path, const std::string& contents, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open " + path);
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      fail("write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  // The umask trims the mode given to open, and an existing file keeps its old one; fchmod sets
  // exactly what was asked.
  fchmod(fd, mode);
  close(fd);
}

bool path_exists(const std::string& path) {
  struct stat status;
  // lstat looks at the link itself, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  DIR* directory = opendir(path.c_str());
  if (directory == nullptr) fail("opendir " + path);
  while (dirent* entry = readdir(directory)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  return names;
}

std::string expand(std::string text, const std::string& directory) {
  // The search resumes behind the inserted text, so an '@' within directory is not expanded again.
  for (auto at = text.find('@'); at != std::string::npos;
       at = text.find('@', at + directory.size()))
    text.replace(at, 1, directory);
  return text;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // "a,,b," gives "a", "" and "b": empty pieces inside are kept, but none follows a final
  // separator, and empty text gives none.
  while (start < text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::vector<std::string> split_lines(const std::string& text) {
  return split(text, '\n');
}

std::string shell_quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::string program_copy(const temp_dir& dir, const std::string& binary, const std::string& name) {
  const std::string copy = dir / name;
  write_file(copy, read_file(binary), 0755);
  return copy;
}

bool running_as_root() {
  return geteuid() == 0;
}

}  // namespace test_support
