#include "install/prepare_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "install/publish.h"
#include "platform/err.h"

namespace {

// What the workers and the publishing thread share.
struct pool_state {
  std::size_t count = 0;
  std::size_t slots = 0;
  std::size_t next = 0;            // the next file to prepare
  std::size_t published = 0;       // files published so far
  std::vector<char> ready;         // per slot: prepared, not yet published
  std::size_t awaited = SIZE_MAX;  // the slot the publishing thread waits for
  unsigned sleeping = 0;           // workers waiting for a free slot
  bool stopping = false;
  std::atomic<std::size_t> next_examined{0};  // the next file to examine
  std::atomic<std::size_t> examined{0};       // files examined so far
  bool all_examined = false;
  std::mutex mutex;
  std::condition_variable work;          // a file may be taken
  std::condition_variable finished;      // a file is prepared
  std::condition_variable examinations;  // every file is examined
};

// Every thread takes files to examine until none is left, then waits for
// the others' last ones.
void examine_all(pool_state& pool, const std::function<void(std::size_t index)>& examine) {
  for (;;) {
    const std::size_t index = pool.next_examined.fetch_add(1);
    if (index >= pool.count) break;
    examine(index);
    if (pool.examined.fetch_add(1, std::memory_order_acq_rel) + 1 == pool.count) {
      {
        const std::lock_guard lock(pool.mutex);
        pool.all_examined = true;
      }
      pool.examinations.notify_all();
    }
  }
  std::unique_lock lock(pool.mutex);
  pool.examinations.wait(lock, [&] { return pool.all_examined; });
}

void work(pool_state& pool, const pool_steps& steps) {
  hold_termination_signals_for_good();
  if (steps.examine) examine_all(pool, steps.examine);
  std::unique_lock lock(pool.mutex);
  for (;;) {
    ++pool.sleeping;
    pool.work.wait(lock, [&] {
      return pool.stopping || (pool.next < pool.count && pool.next < pool.published + pool.slots);
    });
    --pool.sleeping;
    if (pool.stopping || pool.next >= pool.count) return;
    const std::size_t index = pool.next++;
    const std::size_t slot = index % pool.slots;
    lock.unlock();
    steps.prepare(slot, index);
    lock.lock();
    pool.ready[slot] = 1;
    // Only the publishing thread waits, and only for its next file.
    if (pool.awaited == slot) pool.finished.notify_one();
  }
}

}  // namespace

unsigned choose_workers(unsigned requested, std::size_t count, bool strips) {
  const long processors = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned workers = processors > 0 ? static_cast<unsigned>(processors) : 1;
  if (requested == 0 && !strips) requested = COPY_WORKERS;
  if (requested != 0) workers = std::min(workers, requested);
  workers = std::min(workers, MAX_WORKERS);
  if (count < workers) workers = static_cast<unsigned>(count);
  return std::max(workers, 1U);
}

void prepare_ahead(std::size_t count, unsigned workers, const pool_steps& steps) {
  pool_state pool;
  pool.count = count;
  pool.slots = workers * AHEAD_PER_WORKER;
  pool.ready.assign(pool.slots, 0);
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads.emplace_back([&] { work(pool, steps); });
    } catch (const std::system_error&) {
      break;  // fewer workers, or none: then each file in turn, as with one
    }
  }
  report::set_fatal_end_at_once(!threads.empty());
  if (threads.empty()) {
    for (std::size_t index = 0; index < count; ++index) {
      steps.prepare(0, index);
      steps.publish(0, index);
    }
    return;
  }
  if (steps.examine) examine_all(pool, steps.examine);

  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t slot = index % pool.slots;
    {
      std::unique_lock lock(pool.mutex);
      pool.awaited = slot;
      pool.finished.wait(lock, [&] { return pool.ready[slot] != 0; });
      pool.awaited = SIZE_MAX;
      pool.ready[slot] = 0;
    }
    steps.publish(slot, index);  // may end the process
    bool wake = false;
    {
      const std::lock_guard lock(pool.mutex);
      pool.published = index + 1;
      // Waking a worker costs about as much as publishing a small file:
      // sleeping workers are woken together once half the slots are free.
      wake = pool.sleeping > 0 && pool.published + pool.slots - pool.next >= pool.slots / 2;
    }
    if (wake) pool.work.notify_all();
  }
  {
    const std::lock_guard lock(pool.mutex);
    pool.stopping = true;
  }
  pool.work.notify_all();
  for (std::thread& thread : threads) thread.join();
  report::set_fatal_end_at_once(false);
}
