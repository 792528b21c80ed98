/*
 * Replaces this process's out-of-memory score and later writes the earlier text back unchanged
 * from the caller's record.
 */
#include "platform/oom.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char* SCORE_PATH = "/proc/self/oom_score_adj";

void write_score(const char* text, size_t length) {
  int fd = open(SCORE_PATH, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  // A refused value is no reason to stop; the process just runs unprotected.
  (void)!write(fd, text, length);
  close(fd);
}

void save_score(oom_score* saved) {
  int fd = open(SCORE_PATH, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t got = read(fd, saved->text, sizeof saved->text - 1);
  close(fd);
  if (got > 0) saved->length = static_cast<size_t>(got);
}

}  // namespace

void oom_protect(oom_score* saved) {
  // A repeated call must not save again, or the record would hold -1000 and restoring would keep
  // the protection.
  if (saved->length == 0) save_score(saved);
  constexpr const char PROTECTED_SCORE[] = "-1000\n";
  // Six of the array's seven bytes are written, leaving out the NUL.
  write_score(PROTECTED_SCORE, sizeof PROTECTED_SCORE - 1);
}

void oom_restore(const oom_score* saved) {
  if (saved->length > 0) write_score(saved->text, saved->length);
}
