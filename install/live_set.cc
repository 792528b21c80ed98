#include "install/live_set.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>

#include "platform/err.h"

namespace {

// From kill, the terminal, a closed terminal.
constexpr int TERMINATION_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t termination_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : TERMINATION_SIGNALS) sigaddset(&set, signal_number);
  return set;
}

struct live_entry {
  void* owner = nullptr;
  live_removal remove = nullptr;
};

// File-scope because a fatal report and a signal end the process from
// wherever it is, and find what is live only here.  The filling
// threads' bound (16 threads, 4 files each ahead, and the one being named)
// keeps well below.
constexpr int LIVE_SLOTS = 128;
live_entry entries[LIVE_SLOTS] = {};

std::atomic<bool> clean_up_ran{false};

// Whether the calling thread's mask blocks the termination signals.
thread_local bool blocked_for_good = false;
// How deep the thread that takes the signals is in scopes that hold them
// back; a signal that came meanwhile, to be acted on when the outermost
// ends.  Written by that thread and its own handler only.
volatile sig_atomic_t holding = 0;
volatile sig_atomic_t held_signal = 0;
std::atomic<bool> lock_taken{false};
std::atomic<bool> ends_at_once{false};

void lock_set() {
  while (lock_taken.exchange(true, std::memory_order_acquire)) (void)sched_yield();
}

void unlock_set() {
  lock_taken.store(false, std::memory_order_release);
}

// Everything live goes, and nothing enters after it.  Runs with the
// signals blocked (the handler's mask, or a report's thread), never in a
// thread that holds the lock.
void remove_all(bool after_failure) {
  lock_set();
  clean_up_ran.store(true);
  for (live_entry& entry : entries) {
    if (entry.owner != nullptr) entry.remove(entry.owner, after_failure);
    entry = {};
  }
  unlock_set();
}

void clean_up_after_failure(int status) {
  const termination_signals_blocked blocked;
  remove_all(true);
  if (ends_at_once.load()) {
    // Other threads still use what exit handlers would tear down.
    (void)std::fflush(nullptr);
    _exit(status);
  }
}

void end_by_signal(int signal_number) {
  if (holding != 0) {
    held_signal = signal_number;
    return;
  }
  remove_all(false);
  (void)signal(signal_number, SIG_DFL);
  (void)raise(signal_number);  // delivered once the handler returns
}

}  // namespace

void catch_termination_signals() {
  struct sigaction action {};
  action.sa_handler = end_by_signal;
  action.sa_mask = termination_signal_set();
  report::set_fatal_cleanup(clean_up_after_failure);
  for (int signal_number : TERMINATION_SIGNALS) {
    struct sigaction before {};
    // A signal ignored by whoever started the run stays ignored (nohup).
    if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    (void)sigaction(signal_number, &action, nullptr);
  }
}

void end_at_once_after_failure(bool at_once) {
  ends_at_once.store(at_once);
}

termination_signals_blocked::termination_signals_blocked() {
  const sigset_t blocked = termination_signal_set();
  (void)pthread_sigmask(SIG_BLOCK, &blocked, &before_);
}

termination_signals_blocked::~termination_signals_blocked() {
  (void)pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

void note_termination_signals_blocked_for_good() {
  blocked_for_good = true;
}

termination_signals_held::termination_signals_held() : defers_(!blocked_for_good) {
  if (!defers_) return;
  holding = holding + 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

termination_signals_held::~termination_signals_held() {
  if (!defers_) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  holding = holding - 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int signal_number = held_signal;
  if (holding != 0 || signal_number == 0) return;
  // Blocked as in the handler: a second signal during the clean-up would
  // run it again over the lock this thread holds.  The raised signal is
  // delivered when the mask is put back.
  const termination_signals_blocked blocked;
  // What the run wrote on standard output (-v) goes out before it ends.
  (void)std::fflush(stdout);
  end_by_signal(signal_number);
}

live_set_held::live_set_held() {
  lock_set();
}

live_set_held::~live_set_held() {
  unlock_set();
}

bool live_set_held::closing() const {
  return clean_up_ran.load();
}

live_token& live_token::operator=(live_token&& other) noexcept {
  if (this != &other) {
    leave();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

void live_token::follow(const live_set_held&, void* owner) {
  if (slot_ >= 0) entries[slot_].owner = owner;
}

void live_token::leave(const live_set_held&) {
  if (slot_ >= 0) entries[slot_] = {};
  slot_ = -1;
}

void live_token::leave() {
  if (slot_ < 0) return;
  const live_set_held held;
  leave(held);
}

live_token enter_live_set(const live_set_held& held, void* owner, live_removal remove) {
  assert(owner != nullptr && remove != nullptr);
  if (held.closing()) {
    errno = ECANCELED;
    return live_token{};
  }
  for (int slot = 0; slot < LIVE_SLOTS; ++slot) {
    if (entries[slot].owner != nullptr) continue;
    entries[slot] = {owner, remove};
    return live_token{slot};
  }
  errno = EMFILE;
  return live_token{};
}
