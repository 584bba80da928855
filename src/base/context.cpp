/*
 * Implements cancellation as a tree of shared nodes, and blocking waits on top of it. Cancelling a
 * node runs its hooks, then goes down to its children. A wait puts a signal on its own stack and
 * lets both a cancel hook and a wake queue fire it, so one condition variable serves both sources.
 * The code keeps that signal alive until neither source can still reach it.
 */
#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace base {

struct Context::Node {
  std::mutex mu;
  // guarded by mu
  bool cancelled = false;
  std::optional<Error> cause;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> hooks;
  // Weak, since each child holds its parent strongly: strong links both ways would form a cycle
  // and never be freed.
  std::vector<std::weak_ptr<Node>> children;
  std::uint64_t running = 0;  // the hook being called now, outside mu
  std::thread::id runner;     // the thread calling it
  std::condition_variable hookDone;

  std::shared_ptr<Node> parent;  // keeps ancestors alive while a child exists

  // Hooks run one at a time outside mu, so that a hook may take other locks; RemoveOnCancel
  // waits on hookDone for the one running, as the hook's owner frees what it captured next.
  void cancel(const std::optional<Error>& why) {
    std::vector<std::weak_ptr<Node>> kids;
    {
      std::unique_lock lk(mu);
      // The first call wins and keeps its cause. A later call returns at once, perhaps while the
      // first is still running hooks.
      if (cancelled) return;
      cancelled = true;
      cause = why;
      kids.swap(children);
      runner = std::this_thread::get_id();
      while (!hooks.empty()) {
        auto it = hooks.begin();
        running = it->first;
        std::function<void()> f = std::move(it->second);
        // Erased before the unlock, so a hook is either in the map or named by running, and
        // RemoveOnCancel can tell which.
        hooks.erase(it);
        lk.unlock();
        f();
        f = nullptr;  // what it captured goes before its owner may go on
        lk.lock();
        running = 0;
        hookDone.notify_all();
      }
    }
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(why);
    }
  }
};

Context Context::Background() { return Context(std::make_shared<Node>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<Node>();
  child->parent = n_;
  std::optional<Error> parentCause;
  bool parentCancelled = false;
  {
    std::lock_guard lk(n_->mu);
    if (n_->cancelled) {
      parentCancelled = true;
      parentCause = n_->cause;
    } else {
      auto& ch = n_->children;
      // Drops children that are gone, so a long-lived parent that makes many short-lived contexts
      // does not pile up dead entries.
      ch.erase(std::remove_if(ch.begin(), ch.end(), [](auto& w) { return w.expired(); }), ch.end());
      ch.push_back(child);
    }
  }
  // Done after the parent's lock is released. A child made during the parent's cancellation is not
  // missed: cancel sets the flag and takes the list under one lock, so the child is either in that
  // list or sees the flag here.
  if (parentCancelled) child->cancel(parentCause);
  return Context(child);
}

void Context::Cancel() const { n_->cancel(std::nullopt); }
void Context::Cancel(const Error& cause) const { n_->cancel(cause); }

bool Context::Cancelled() const {
  std::lock_guard lk(n_->mu);
  return n_->cancelled;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lk(n_->mu);
  return n_->cause;
}

// Gives Canceled() for a context that is not cancelled as well, so check Cancelled() first.
Error Context::Err() const {
  if (auto c = Cause()) return *c;
  return Canceled();
}

std::uint64_t Context::OnCancel(std::function<void()> f) const {
  {
    std::lock_guard lk(n_->mu);
    if (!n_->cancelled) {
      auto id = n_->nextId++;
      n_->hooks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  // Ids start at 1, so 0 means nothing was registered and RemoveOnCancel ignores it.
  return 0;
}

void Context::RemoveOnCancel(std::uint64_t id) const {
  if (id == 0) return;
  std::unique_lock lk(n_->mu);
  if (n_->hooks.erase(id) > 0) return;
  // A hook that removes itself must not wait, as it would be waiting for its own end.
  if (n_->running == id && n_->runner != std::this_thread::get_id()) {
    n_->hookDone.wait(lk, [&] { return n_->running != id; });
  }
}

bool Context::Sleep(Duration d) const { return WaitFor(*this, nullptr, d) == WaitResult::Deadline; }

namespace {
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void fire() {
    {
      std::lock_guard lk(mu);
      fired = true;
    }
    cv.notify_all();
  }
};
}  // namespace

struct WakeQueue::Impl {
  std::mutex mu;
  bool pending = false;        // guarded by mu
  Signal* listener = nullptr;  // guarded by mu: the receiver waiting now
};

WakeQueue::WakeQueue() : impl_(std::make_unique<Impl>()) {}
WakeQueue::~WakeQueue() = default;

void WakeQueue::Poke() {
  std::lock_guard lk(impl_->mu);
  if (impl_->pending) return;
  impl_->pending = true;
  // Fired while the queue's lock is held: Wait needs that lock to clear listener, so its stack
  // signal cannot vanish during the call.
  if (impl_->listener) impl_->listener->fire();
}

bool WakeQueue::TryTake() {
  std::lock_guard lk(impl_->mu);
  bool p = impl_->pending;
  impl_->pending = false;
  return p;
}

bool WakeQueue::Waiting() {
  std::lock_guard lk(impl_->mu);
  return impl_->listener != nullptr && !impl_->pending;
}

WaitResult Wait(const Context& ctx, WakeQueue* q, SteadyTime deadline) {
  if (ctx.Cancelled()) return WaitResult::Cancelled;
  Signal sig;
  // Declared after sig and so destroyed first; its destructor waits for a running hook, which may
  // still be using sig.
  CancelHook hook(ctx, [&sig] { sig.fire(); });
  if (q) {
    std::lock_guard lk(q->impl().mu);
    if (q->impl().pending) {
      q->impl().pending = false;
      return WaitResult::Woken;
    }
    // Set under the same lock as the check for pending, so a poke cannot slip in between and be
    // lost.
    q->impl().listener = &sig;
  }
  {
    std::unique_lock lk(sig.mu);
    sig.cv.wait_until(lk, deadline, [&] { return sig.fired; });
  }
  bool woken = false;
  if (q) {
    std::lock_guard lk(q->impl().mu);
    q->impl().listener = nullptr;
    // Read again whatever ended the wait, so a poke that arrives right at the deadline counts as
    // Woken.
    woken = q->impl().pending;
    if (woken && !ctx.Cancelled()) q->impl().pending = false;
  }
  if (ctx.Cancelled()) return WaitResult::Cancelled;
  if (woken) return WaitResult::Woken;
  return WaitResult::Deadline;
}

// The cap of 100 years is about 3.15e18 ns, while a signed 64-bit count ends near 9.22e18, which
// leaves room to add the current time.
WaitResult WaitFor(const Context& ctx, WakeQueue* q, Duration d) {
  auto now = std::chrono::steady_clock::now();
  // Guard against overflow for "forever".
  if (d > std::chrono::hours(24 * 365 * 100)) d = std::chrono::hours(24 * 365 * 100);
  return Wait(ctx, q, now + std::chrono::duration_cast<SteadyTime::duration>(d));
}

}  // namespace base
