// The strip step: the program named by STRIPBIN (or "strip", found through
// PATH) run once on the installed copy, waited for, judged by its status.
#include "install/strip.h"

#include <spawn.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "install/digest.h"
#include "platform/err.h"

bool strip_binary(install_settings& state, const char* target_path, const char* source_path,
                  char** digest_slot) {
  const char* stripbin = std::getenv("STRIPBIN");
  if (stripbin == nullptr) stripbin = "strip";

  // posix_spawnp takes char* const[]; the texts themselves are not changed.
  char* with_source[] = {const_cast<char*>(stripbin),    const_cast<char*>("-o"),
                         const_cast<char*>(target_path), const_cast<char*>("--"),
                         const_cast<char*>(source_path), nullptr};
  char* in_place[] = {const_cast<char*>(stripbin), const_cast<char*>(target_path), nullptr};
  char** const arguments = source_path != nullptr ? with_source : in_place;

  pid_t child = 0;
  const int spawn_error = posix_spawnp(&child, stripbin, nullptr, nullptr, arguments, environ);
  if (spawn_error != 0) {
    (void)unlink(target_path);
    const int status = spawn_error == EAGAIN || spawn_error == ENOMEM ? EX_TEMPFAIL : EX_OSERR;
    errc(status, spawn_error, "spawn %s", stripbin);
  }

  int wait_status = 0;
  if (waitpid(child, &wait_status, 0) == -1) {
    const int wait_error = errno;
    (void)unlink(target_path);
    errc(EX_SOFTWARE, wait_error, "wait");
  }

  if (wait_status != 0) {
    if (source_path != nullptr) return false;  // the caller copies instead
    (void)unlink(target_path);
    errx(EX_SOFTWARE, "strip command %s failed on %s", stripbin, target_path);
  }

  if (digest_slot != nullptr) {
    // The unstripped copy's digest no longer describes the file.
    std::free(*digest_slot);
    *digest_slot = digest_whole_file(state, target_path);
  }
  return true;
}
