#pragma once
// Cancellation tree, wake queues and the one wait primitive every loop uses.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;

// A node of the cancellation tree. Copies share the node. Cancelling a node cancels every
// descendant; the first cause given wins and descendants inherit it.
class Context {
 public:
  // A new root, as Background().
  Context() : Context(Background()) {}
  // The root: never cancelled by itself.
  static Context Background();
  // A new child node of this one.
  Context WithCancel() const;

  void Cancel() const;
  void Cancel(const Error& cause) const;
  bool Cancelled() const;
  // The cause given to the cancellation, when one was given; empty while not cancelled.
  std::optional<Error> Cause() const;
  // The error a cancelled context stands for: its cause, or Canceled() without one.
  Error Err() const;

  // Runs f once when the node is cancelled (at once, on this thread, if it already is).
  // f must not block. The returned id removes it again.
  std::uint64_t OnCancel(std::function<void()> f) const;
  // Once this returns, f is not running and never will: a call of it that another thread has
  // begun is waited for (a hook may remove itself from within without waiting).
  void RemoveOnCancel(std::uint64_t id) const;

  // Sleeps for d; true when the whole duration passed, false once cancelled.
  bool Sleep(Duration d) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> n) : n_(std::move(n)) {}
  std::shared_ptr<Node> n_;
};

// Cancels a registration when leaving a scope.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> f) : ctx_(ctx), id_(ctx.OnCancel(std::move(f))) {}
  ~CancelHook() { ctx_.RemoveOnCancel(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context ctx_;
  std::uint64_t id_;
};

// Holds at most one pending wake-up; Poke never blocks and pokes between two receptions count
// as one. One receiver at a time.
class WakeQueue {
 public:
  WakeQueue();
  ~WakeQueue();
  WakeQueue(const WakeQueue&) = delete;
  WakeQueue& operator=(const WakeQueue&) = delete;

  void Poke();
  // Takes the pending wake-up, if any, without waiting.
  bool TryTake();
  // Whether a receiver waits on the queue now with no wake-up pending: its loop has finished a
  // pass and gone idle, which tests wait for instead of sleeping.
  bool Waiting();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class WaitResult { Deadline, Woken, Cancelled };

// Waits until the deadline, a wake-up on q (may be null) or the cancellation of ctx, whichever
// comes first. Cancellation wins over a wake-up that is pending at the same time.
WaitResult Wait(const Context& ctx, WakeQueue* q, SteadyTime deadline);
WaitResult WaitFor(const Context& ctx, WakeQueue* q, Duration d);

}  // namespace base
