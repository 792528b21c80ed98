// What is live: every new file made and not yet kept for good or removed,
// in whatever thread it is being made, and the one clean-up that removes
// all of it when the run ends early.  A fatal report and SIGTERM, SIGINT
// and SIGHUP run that clean-up; the signals' handler then ends the process
// by the same signal, and a signal the caller of the run ignores stays
// ignored.  Once the clean-up has run, nothing new enters the set.
//
// Entries are owners of their own kind (a new file, say) that know how to
// remove what is live of themselves with system calls alone, as a signal
// handler may; the set knows them only through that function.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

// Removes what is live of owner.  after_failure: the run failed (a file
// already under the target's name goes too); else a signal ends the run
// (such a file is whole and stays).
using live_removal = void (*)(void* owner, bool after_failure);

// Installs the clean-up as the fatal reports' and the termination signals'.
void catch_termination_signals();

// While other threads of the run still work (the pool's), a fatal report
// must not run the exit handlers under them: the process then ends at
// once after the clean-up, its standard streams flushed.
void end_at_once_after_failure(bool at_once);

// The termination signals blocked in the calling thread for a scope, and
// nothing else: a thread started meanwhile inherits the mask.
class termination_signals_blocked {
 public:
  termination_signals_blocked();
  ~termination_signals_blocked();
  termination_signals_blocked(const termination_signals_blocked&) = delete;
  termination_signals_blocked& operator=(const termination_signals_blocked&) = delete;

 private:
  sigset_t before_{};
};

// Marks the calling thread as one whose mask blocks the termination
// signals for good: its holds of the live set need not defer them.
void note_termination_signals_blocked_for_good();

// A thread that never receives the termination signals: their handler
// always runs in the thread that names files, which is the one that knows
// what a clean-up may find half done.  Throws std::system_error as
// std::thread does.
template <typename Function>
std::thread start_thread_with_signals_blocked(Function&& function) {
  const termination_signals_blocked blocked;
  return std::thread([function = std::forward<Function>(function)]() mutable {
    note_termination_signals_blocked_for_good();
    function();
  });
}

// The termination signals held back for a scope, which may nest: in the
// one thread that takes them, a signal that arrives meanwhile is recorded
// by the handler and acted on when the outermost scope ends (no system
// call: the naming thread holds them a few times a file); threads started
// as above block them for good and hold nothing.
class termination_signals_held {
 public:
  termination_signals_held();
  ~termination_signals_held();
  termination_signals_held(const termination_signals_held&) = delete;
  termination_signals_held& operator=(const termination_signals_held&) = delete;

 private:
  bool defers_;  // this thread takes the termination signals
};

// The set locked, with the termination signals held back, for a scope: a
// change of an entry (its form, a temporary name, a process to end)
// happens whole before a clean-up can see it.  The lock is a spin lock
// that the clean-up takes too, from the signal handler or a fatal report;
// the handler never runs its clean-up in the thread while it holds the
// lock, and a fatal report is never made while holding it, so it need not
// be recursive.  closing() tells whether the clean-up has run: nothing is
// made after it.
class live_set_held {
 public:
  live_set_held();
  ~live_set_held();
  live_set_held(const live_set_held&) = delete;
  live_set_held& operator=(const live_set_held&) = delete;

  bool closing() const;

 private:
  termination_signals_held held_;  // first: the signals wait before the lock is taken
};

// An entry's place in the set: leaves it when destroyed, so nothing in the
// set can outlive its owner.  Move-only; an owner that moves tells its
// token where it went.
class live_token {
 public:
  live_token() = default;
  live_token(live_token&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}
  live_token& operator=(live_token&& other) noexcept;
  ~live_token() { leave(); }
  live_token(const live_token&) = delete;
  live_token& operator=(const live_token&) = delete;

  bool entered() const { return slot_ >= 0; }
  // The owner now lives at owner (after a move).
  void follow(const live_set_held& held, void* owner);
  // Leaves the set (also done by the destructor).
  void leave(const live_set_held& held);
  void leave();

 private:
  friend live_token enter_live_set(const live_set_held& held, void* owner, live_removal remove);
  explicit live_token(int slot) : slot_(slot) {}
  int slot_ = -1;
};

// Enters owner; with the set full or closing, returns a token that has not
// entered, with errno ECANCELED (closing) or EMFILE (full).
live_token enter_live_set(const live_set_held& held, void* owner, live_removal remove);
