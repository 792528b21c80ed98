// One file's installation as steps: locate (the source and the target
// found), fill (the new file made whole, with its owner, group, mode and
// times, while no one can see it; or an equal target found to stay) and
// finish (backup, the target's name, file flags and the log entry, in the
// operands' order).  locate and fill never end the process: a failure is
// kept in the job, so that they can run ahead on a worker thread; finish
// runs on the thread that reports, and ends the run on a failure.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>

#include "install/attributes.h"
#include "install/failure.h"
#include "install/fill_ahead.h"
#include "install/new_file.h"
#include "install/target.h"
#include "platform/owners.h"

struct install_job : pool_job {
  const char* from_name = nullptr;
  const char* to_name = nullptr;
  char target_buffer[PATH_BUFFER_SIZE] = "";
  bool null_source = false;
  struct stat source_status {};
  struct stat target_status {};
  bool target_existed = false;
  bool target_regular = false;
  target_place place;     // the target's directory, opened once
  unique_fd source;       // as examined
  new_file file;          // unnamed or named, or in its strip directory with -s
  unique_fd kept_target;  // -C: the equal target, which stays
  bool kept = false;      // the target stays: no new file
  char* digest_text = nullptr;
  struct timespec time_pair[2] = {};
  bool times_applied = false;
  off_t installed_size = -1;   // when the copy told it; -1: ask the file
  file_flags_read flags_read;  // the new file's flags and the source's, once filled
  job_failure failure;         // what made locate or fill return -1
  // Set before locate by a caller filling ahead.  A replacing file's
  // writeback starts from this size (see start_writeback); the old target
  // is held open (in the first of left_to_close), so that the rename over it does not
  // free it in the finishing thread; the target was looked up before, side
  // by side with the others, and found missing.
  off_t writeback_from = off_t{1} << 20;
  bool hold_old_target = false;
  bool target_found_missing = false;
  // Also before locate: the source's status, a regular file, as the caller
  // just found it (nullptr: locate looks itself).
  const struct stat* source_examined = nullptr;
  flags_seen source_flags;              // as the source's status told them
  new_file_start* start = nullptr;  // the target's, shared with its other files
  bool mode_set = false;            // made with its mode, as the first file here showed

  install_job() = default;
  install_job(const install_job&) = delete;
  install_job& operator=(const install_job&) = delete;
  ~install_job() override { std::free(digest_text); }

  // Descriptors, processes or space ran out: others' files filled ahead
  // may hold them.
  bool retry_alone() const override {
    switch (failure.error) {
      case EMFILE:
      case ENFILE:
      case EAGAIN:
      case ENOSPC:
      case EDQUOT:
        return true;
      default:
        return false;
    }
  }
  void abandon() override { file.discard(); }

  // What attributes go through: the new file, or the kept target.
  int working_fd() const { return kept ? kept_target.get() : file.fd(); }
  int source_fd() const { return null_source ? -1 : source.get(); }
  // Once finished: the source's and the installed file's descriptors go to
  // left_to_close, beside the old target's.
  void hand_on_descriptors() {
    left_to_close[1] = std::move(source);
    left_to_close[2] = kept ? std::move(kept_target) : file.take_descriptor();
  }
};

// Each returns 0, or -1 with the job's failure recorded (a new file made
// is still live: the caller reports the failure or discards the file).
int locate(const install_settings& state, install_job& job, const char* from_name,
           const install_target& target);
int fill(const install_settings& state, install_job& job);

// Fatal failures end the process (the new file is removed by its clean-up).
void finish(const install_settings& state, install_job& job);
