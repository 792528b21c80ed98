#include "install/fill_ahead.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "install/live_set.h"

namespace {

// A file on its way: the job its worker filled, and what the job before
// it in the slot left to close.
struct pool_slot {
  std::unique_ptr<pool_job> job;
  pool_job::handed_on left_to_close;
  bool ready = false;  // filled, not yet finished
};

// What the workers and the finishing thread share.
struct pool_state {
  std::size_t count = 0;
  std::size_t next = 0;      // the next file to fill
  std::size_t finished = 0;  // files finished so far
  std::vector<pool_slot> slots;
  std::size_t awaited = SIZE_MAX;  // the slot the finishing thread waits for
  unsigned sleeping = 0;           // workers waiting for a free slot
  bool stopping = false;
  std::atomic<std::size_t> next_looked_up{0};  // the next file to look up
  std::atomic<std::size_t> looked_up{0};       // files looked up so far
  bool all_looked_up = false;
  std::mutex mutex;
  std::condition_variable work;      // a file may be taken
  std::condition_variable filled;    // a file is filled
  std::condition_variable look_ups;  // every file is looked up
};

// Every thread takes files to look up until none is left, then waits for
// the others' last ones.
void look_up_all(pool_state& pool, const std::function<void(std::size_t index)>& look_up) {
  for (;;) {
    const std::size_t index = pool.next_looked_up.fetch_add(1);
    if (index >= pool.count) break;
    look_up(index);
    if (pool.looked_up.fetch_add(1, std::memory_order_acq_rel) + 1 == pool.count) {
      {
        const std::lock_guard lock(pool.mutex);
        pool.all_looked_up = true;
      }
      pool.look_ups.notify_all();
    }
  }
  std::unique_lock lock(pool.mutex);
  pool.look_ups.wait(lock, [&] { return pool.all_looked_up; });
}

void work(pool_state& pool, const pool_steps& steps) {
  if (steps.look_up) look_up_all(pool, steps.look_up);
  const std::size_t slot_count = pool.slots.size();
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.sleeping;
    pool.work.wait(lock, [&] {
      return pool.stopping || (pool.next < pool.count && pool.next < pool.finished + slot_count);
    });
    --pool.sleeping;
    if (pool.stopping || pool.next >= pool.count) return;
    const std::size_t index = pool.next++;
    pool_slot& slot = pool.slots[index % slot_count];
    pool_job::handed_on left_to_close = std::move(slot.left_to_close);
    lock.unlock();
    for (unique_fd& fd : left_to_close) fd.reset();
    std::unique_ptr<pool_job> job = steps.fill(index);
    lock.lock();
    slot.job = std::move(job);
    slot.ready = true;
    // Only the finishing thread waits, and only for its next file.
    if (pool.awaited == index % slot_count) pool.filled.notify_one();
  }
}

// Without threads: each file in turn from first, as with one.
void fill_and_finish_each(std::size_t first, std::size_t count, const pool_steps& steps) {
  for (std::size_t index = first; index < count; ++index) {
    const std::unique_ptr<pool_job> job = steps.fill(index);
    steps.finish(*job, index);
  }
}

// Finishes the files in their order as their fills come in; each job is
// destroyed here, on the thread that finished it.  Returns the count, or
// the file whose job must be retried alone.
std::size_t finish_in_order(pool_state& pool, const pool_steps& steps) {
  const std::size_t slot_count = pool.slots.size();
  for (std::size_t index = 0; index < pool.count; ++index) {
    const std::size_t at = index % slot_count;
    pool_slot& slot = pool.slots[at];
    std::unique_ptr<pool_job> job;
    {
      std::unique_lock lock(pool.mutex);
      pool.awaited = at;
      pool.filled.wait(lock, [&] { return slot.ready; });
      pool.awaited = SIZE_MAX;
      slot.ready = false;
      job = std::move(slot.job);
    }
    if (job->retry_alone()) return index;
    steps.finish(*job, index);  // may end the process
    pool_job::handed_on left_to_close = std::move(job->left_to_close);
    job.reset();
    bool wake = false;
    {
      const std::lock_guard lock(pool.mutex);
      slot.left_to_close = std::move(left_to_close);
      pool.finished = index + 1;
      // Waking a worker costs about as much as finishing a small file:
      // sleeping workers are woken together once half the slots are free.
      wake = pool.sleeping > 0 && pool.finished + slot_count - pool.next >= slot_count / 2;
    }
    if (wake) pool.work.notify_all();
  }
  return pool.count;
}

// The workers stopped and waited for.
void stop_workers(pool_state& pool, std::vector<std::thread>& threads) {
  {
    const std::lock_guard lock(pool.mutex);
    pool.stopping = true;
  }
  pool.work.notify_all();
  for (std::thread& thread : threads) thread.join();
}

// What the workers filled ahead, once they are stopped, goes, and so do the
// old targets' descriptors the slots still hold: a replaced file's blocks
// are freed only with its last descriptor, and the files retried one after
// another need that room as they would without workers.
void abandon_filled(pool_state& pool) {
  for (pool_slot& slot : pool.slots) {
    if (slot.job) slot.job->abandon();
    slot.job.reset();
    for (unique_fd& fd : slot.left_to_close) fd.reset();
  }
}

// The descriptors the process may still open.
long free_descriptors() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return LONG_MAX;
  long open = 0;
  if (DIR* listing = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(listing))
      if (entry->d_name[0] != '.') ++open;
    (void)closedir(listing);
    --open;  // the listing's own
  } else {
    open = 3;  // no /proc: the standard streams at least
  }
  return static_cast<long>(limit.rlim_cur) - open;
}

}  // namespace

pool_shape choose_pool(unsigned requested, std::size_t count, bool strips) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned workers = processors > 0 ? static_cast<unsigned>(processors) : 1;
  if (requested == 0 && !strips) requested = COPY_WORKERS;
  if (requested != 0) workers = std::min(workers, requested);
  workers = std::min(workers, MAX_WORKERS);
  if (count < workers) workers = static_cast<unsigned>(count);
  // Each worker needs a slot of its own at least.
  const long budget = free_descriptors() - DESCRIPTORS_KEPT;
  const long per_worker = DESCRIPTORS_PER_WORKER + DESCRIPTORS_PER_FILE;
  if (budget < 2 * per_worker) return {};
  workers = static_cast<unsigned>(std::min<long>(workers, budget / per_worker));
  if (workers < 2) return {};
  const long slots = (budget - workers * DESCRIPTORS_PER_WORKER) / DESCRIPTORS_PER_FILE;
  return {workers,
          std::min<std::size_t>(workers * AHEAD_PER_WORKER, static_cast<std::size_t>(slots))};
}

void fill_ahead(std::size_t count, pool_shape shape, const pool_steps& steps) {
  pool_state pool;
  pool.count = count;
  pool.slots.resize(shape.slots);
  std::vector<std::thread> threads;
  threads.reserve(shape.workers);
  for (unsigned i = 0; i < shape.workers; ++i) {
    try {
      threads.push_back(start_thread_with_signals_blocked([&] { work(pool, steps); }));
    } catch (const std::system_error&) {
      break;  // fewer workers, or none
    }
  }
  if (threads.empty()) {
    fill_and_finish_each(0, count, steps);
    return;
  }
  end_at_once_after_failure(true);
  if (steps.look_up) look_up_all(pool, steps.look_up);
  const std::size_t stopped_at = finish_in_order(pool, steps);
  stop_workers(pool, threads);
  end_at_once_after_failure(false);
  if (stopped_at == count) return;
  // What was filled ahead holds the resource that failed: released, then
  // the rest one file after another, as the whole run would have gone.
  abandon_filled(pool);
  fill_and_finish_each(stopped_at, count, steps);
}
