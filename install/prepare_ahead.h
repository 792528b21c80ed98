// Preparing ahead, publishing in order: the steps of many files that need
// no order run on a few worker threads, while the calling thread finishes
// each file strictly in the operands' order.
#pragma once

#include <cstddef>
#include <functional>

// The most worker threads a run uses, whatever the machine or the option.
constexpr unsigned MAX_WORKERS = 16;
// Files prepared ahead of the one being published, per worker.
constexpr std::size_t AHEAD_PER_WORKER = 4;

// The default for copies: more workers only contend for the target
// directory's lock with the publishing thread, which does the naming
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

// What the pool runs: examine(i) for every i below count first, on the
// workers and the calling thread side by side, all of them before any
// file is published (examine may be null: nothing is examined); then
// prepare(slot, i) on the workers, at most workers * AHEAD_PER_WORKER
// files (the slots) beyond the one published, each once every examine
// has returned; and publish(slot, i) on the calling thread in the order of
// i, each once its prepare has returned.  A slot is used again only after
// its file was published.  examine and prepare must not end the process
// (prepare's failures are for publish to report); publish may: the
// workers are then left to the end of the process, and their termination
// signals are held for good.
struct pool_steps {
  std::function<void(std::size_t index)> examine;
  std::function<void(std::size_t slot, std::size_t index)> prepare;
  std::function<void(std::size_t slot, std::size_t index)> publish;
};

void prepare_ahead(std::size_t count, unsigned workers, const pool_steps& steps);
