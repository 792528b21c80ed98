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

// The workers for count files: the option's number, or 0 for the default
// (COPY_WORKERS; one per processor for strip programs, which are bound by
// the processors), at most the processors, MAX_WORKERS and count.  1 means
// no pool at all.
unsigned choose_workers(unsigned requested, std::size_t count, bool strips);

// A job as the pool carries it from the worker that fills it to the
// thread that finishes it, which then destroys it.
struct pool_job {
  virtual ~pool_job() = default;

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
// most workers * AHEAD_PER_WORKER files beyond the one being finished,
// each once every look_up has returned; and finish(job, i) on the calling
// thread in the order of i, each once its fill has returned.  look_up and
// fill must not end the process (a failed fill keeps its failure in its
// job, for finish to report); finish may: the workers are then left to
// the end of the process, which ends at once after its clean-up.  Every
// thread of the pool starts with the termination signals blocked.
struct pool_steps {
  std::function<void(std::size_t index)> look_up;
  std::function<std::unique_ptr<pool_job>(std::size_t index)> fill;
  std::function<void(pool_job& job, std::size_t index)> finish;
};

void fill_ahead(std::size_t count, unsigned workers, const pool_steps& steps);
