// Filling ahead, finishing in order: the steps of many files that need no
// order (making each new file whole) run on a few worker threads, while
// the calling thread finishes each file strictly in the operands' order.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/owners.h"

// The most worker threads a run uses, whatever the machine or the option.
constexpr unsigned MAX_WORKERS = 16;
// Files filled ahead of the one being finished, per worker.
constexpr std::size_t AHEAD_PER_WORKER = 4;

// The default for copies: more workers only contend for the target
// directory's lock with the finishing thread, which does the naming
// (measured on ext4: 2 to 4 best, 15 slower than 1 for new files).
constexpr unsigned COPY_WORKERS = 4;

// Without --workers, plain copies use workers from this many sources, or
// from this many bytes to copy.
constexpr std::size_t POOL_FROM_FILES = 64;
constexpr long long POOL_FROM_BYTES = 8LL << 20;

// Descriptors one file filled ahead may hold (its source, the new file,
// the strip directory, the old target held open), those a worker may open
// on its way (a target compared, a directory listed), and those kept for
// the finishing thread's own (the log, the target's directory, a backup).
constexpr long DESCRIPTORS_PER_FILE = 4;
constexpr long DESCRIPTORS_PER_WORKER = 2;
constexpr long DESCRIPTORS_KEPT = 16;

// How many threads fill files ahead, and how many files at most are
// filled ahead of the one being finished (the slots).
struct pool_shape {
  unsigned workers = 1;  // 1: no pool at all
  std::size_t slots = 0;
};

// The pool for count files: the option's number of workers, or 0 for the
// default (COPY_WORKERS; one per processor for strip programs, which are
// bound by the processors), at most the processors, MAX_WORKERS and
// count, with AHEAD_PER_WORKER slots each; fewer of both where the
// descriptors RLIMIT_NOFILE leaves free would not hold them.
pool_shape choose_pool(unsigned requested, std::size_t count, bool strips);

// A job as the pool carries it from the worker that fills it to the
// thread that finishes it, which then destroys it.
struct pool_job {
  virtual ~pool_job() = default;

  // A fill that failed for want of a resource others held (descriptors,
  // processes, space taken by files filled ahead): the run then goes on
  // one file after another from this file, which is filled again.
  virtual bool retry_alone() const { return false; }
  // Removes what the job made: it will not be finished.
  virtual void abandon() {}

  // Descriptors the job is done with once finished, handed on so that the
  // finishing thread, which all files wait for, need not close them: the
  // worker that takes the job's slot next does.  The last close of a file
  // costs: a replaced target's frees its blocks, a new file's ends its
  // writing.
  static constexpr std::size_t HANDED_ON = 3;
  using handed_on = std::array<unique_fd, HANDED_ON>;
  handed_on left_to_close;
};

// What the pool runs: look_up(i) for every i below count first, on the
// workers and the calling thread side by side, all of them before any
// file is finished (look_up may be null); then fill(i) on the workers, at
// most shape.slots files beyond the one being finished, each once every
// look_up has returned; and finish(job, i) on the calling thread in the
// order of i, each once its fill has returned.  look_up and fill must not
// end the process (a failed fill keeps its failure in its job, for finish
// to report); finish may: the workers are then left to the end of the
// process, which ends at once after its clean-up.  A job that must be
// retried alone stops the workers; what they filled ahead is abandoned,
// and the rest is filled and finished on the calling thread, one file
// after another.  Every thread of the pool starts with the termination
// signals blocked.
struct pool_steps {
  std::function<void(std::size_t index)> look_up;
  std::function<std::unique_ptr<pool_job>(std::size_t index)> fill;
  std::function<void(pool_job& job, std::size_t index)> finish;
};

void fill_ahead(std::size_t count, pool_shape shape, const pool_steps& steps);
