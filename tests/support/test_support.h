// Helpers shared by the whole-program tests: a temporary directory and a way
// to run a built program and collect what it printed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets the umask for as long as it lives, then puts the old one back.
class scoped_umask {
 public:
  explicit scoped_umask(mode_t mask) : saved_(umask(mask)) {}
  ~scoped_umask() { umask(saved_); }
  scoped_umask(const scoped_umask&) = delete;
  scoped_umask& operator=(const scoped_umask&) = delete;

 private:
  mode_t saved_;
};

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output
  std::string err;  // standard error
};

struct run_options {
  std::vector<std::string> env;  // NAME=VALUE added to (or replacing in) the environment
  std::vector<std::string> unset_env;
  std::string cwd;           // empty: the test's own
  std::string input;         // written to standard input, then closed
  int timeout_seconds = 60;  // the program is killed (SIGKILL) after this
};

// Runs argv[0] (a path) with the arguments and waits for it.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

std::string read_file(const std::string& path);       // throws when it cannot be read
std::string read_if_exists(const std::string& path);  // "" when it cannot be read
void write_file(const std::string& path, const std::string& contents, mode_t mode = 0644);
bool path_exists(const std::string& path);  // lstat succeeds

// Names in a directory, sorted, without "." and "..".
std::vector<std::string> list_directory(const std::string& path);

// The text with each "@" in it replaced by directory: tables of cases name
// their test's own directory so.
std::string expand(std::string text, const std::string& directory);

// The pieces of text between separators; a last piece without one is kept.
std::vector<std::string> split(const std::string& text, char separator);

// Lines of a text, without their newlines; a last line without one is kept.
std::vector<std::string> split_lines(const std::string& text);

// The word quoted for sh, whatever characters it holds.
std::string shell_quoted(const std::string& word);

// size bytes of a pseudo-random sequence, the same for the same seed.
std::string random_bytes(std::size_t size, unsigned seed);

// Copies the program at binary into dir as name and returns the copy's
// path: the program then runs under the name it is installed as, or from a
// place another user may reach when the build tree is closed to them.
std::string program_copy(const temp_dir& dir, const std::string& binary, const std::string& name);

// A mutable argument vector as main receives it: the program's name, then
// the words.  The pointers lead into the texts it owns, so it is not copied.
class argument_vector {
 public:
  argument_vector(const std::string& program, const std::vector<std::string>& words);
  argument_vector(const argument_vector&) = delete;
  argument_vector& operator=(const argument_vector&) = delete;

  int argc() const { return static_cast<int>(texts_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

// Polls condition every 10 ms for up to timeout_ms; true once it holds.
template <typename Condition>
bool wait_until(Condition condition, int timeout_ms = 5000);

bool running_as_root();

}  // namespace test_support

#include "support/test_support_inl.h"
