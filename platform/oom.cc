#include "platform/oom.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace {

constexpr const char* SCORE_PATH = "/proc/self/oom_score_adj";

char saved_score[16];
size_t saved_length = 0;
bool have_saved = false;

void write_score(const char* text, size_t length) {
  int fd = open(SCORE_PATH, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A refused value is no reason to stop; the process just runs unprotected.
  (void)!write(fd, text, length);
  close(fd);
}

}  // namespace

void oom_protect() {
  if (!have_saved) {
    int fd = open(SCORE_PATH, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t got = read(fd, saved_score, sizeof saved_score - 1);
      close(fd);
      if (got > 0) {
        saved_length = static_cast<size_t>(got);
        have_saved = true;
      }
    }
  }
  constexpr const char PROTECTED_SCORE[] = "-1000\n";
  write_score(PROTECTED_SCORE, sizeof PROTECTED_SCORE - 1);
}

void oom_restore() {
  if (have_saved) write_score(saved_score, saved_length);
}
