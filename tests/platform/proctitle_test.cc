// The process title over the real argument area, read back from
// /proc/self/cmdline; argv and environ must stay intact.
#include "platform/proctitle.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/err.h"
#include "support/own_process.h"
#include "support/test_support.h"

namespace {

// The title changes the process for good: each check runs in a child.
using test_support::in_child;

// The test process's own argument strings start at program_invocation_name
// and follow each other; /proc/self/cmdline tells how many there are.
std::vector<char*> real_argv() {
  std::string cmdline = test_support::read_file("/proc/self/cmdline");
  std::vector<char*> argv;
  char* word = program_invocation_name;
  for (char c : cmdline) {
    if (c != '\0') continue;
    argv.push_back(word);
    word += std::strlen(word) + 1;
  }
  argv.push_back(nullptr);
  return argv;
}

std::string first_word_of_cmdline() {
  std::string cmdline = test_support::read_file("/proc/self/cmdline");
  return cmdline.substr(0, cmdline.find('\0'));
}

TEST(ProctitleTest, TitleShowsInCmdlineAndArgumentsSurvive) {
  in_child([] {
    std::vector<char*> argv = real_argv();
    int argc = static_cast<int>(argv.size()) - 1;
    std::string argv0 = argv[0];
    const char* path_before = getenv("PATH");
    std::string path = path_before != nullptr ? path_before : "";
    char* old_area = argv[0];

    proctitle_init(argc, argv.data());
    report::set_program_name("daemon");
    if (argv[0] == old_area) return 1;  // moved to a copy
    setproctitle("%s[%d]", "sleep", 42);
    if (first_word_of_cmdline() != "daemon: sleep[42]") return 2;
    if (argv0 != argv[0]) return 3;
    const char* path_after = getenv("PATH");
    if (path_before != nullptr && (path_after == nullptr || path != path_after)) return 4;
    if (std::strcmp(program_invocation_name, argv0.c_str()) != 0) return 5;

    // A shorter title leaves nothing of the longer one behind.
    setproctitle("%s", "x");
    std::string cmdline = test_support::read_file("/proc/self/cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) != "daemon: x") return 6;
    if (cmdline.find_first_not_of('\0', std::strlen("daemon: x")) != std::string::npos) return 7;
    // The environment can still be changed.
    if (setenv("PROCTITLE_TEST", "yes", 1) != 0 || std::strcmp(getenv("PROCTITLE_TEST"), "yes"))
      return 8;
    return 0;
  });
}

TEST(ProctitleTest, LongTitleIsCutToTheArea) {
  in_child([] {
    std::vector<char*> argv = real_argv();
    proctitle_init(static_cast<int>(argv.size()) - 1, argv.data());
    report::set_program_name("daemon");
    std::string huge(100000, 'y');
    setproctitle("%s", huge.c_str());
    std::string title = first_word_of_cmdline();
    if (title.rfind("daemon: yyy", 0) != 0) return 1;
    if (title.size() >= huge.size()) return 2;
    return 0;
  });
}

TEST(ProctitleTest, NothingHappensBeforeInit) {
  in_child([] {
    std::string before = test_support::read_file("/proc/self/cmdline");
    setproctitle("%s", "ignored");
    return test_support::read_file("/proc/self/cmdline") == before ? 0 : 1;
  });
}

}  // namespace
