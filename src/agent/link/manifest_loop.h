#pragma once
// The manifest loop: every 10 minutes (plus a random extra) or when woken through the agent's
// syncNow, it syncs the clock and fetches the manifest if it changed, storing it verbatim with
// its entity tag, the endpoints it lists and its emergency pool.
#include <chrono>
#include <vector>

#include "agent/link/clock_sync.h"
#include "agent/loop.h"
#include "base/error.h"

namespace protocol {
struct Manifest;
}

namespace agent {

struct ManifestPeriods {
  base::Duration every = std::chrono::minutes(10);   // between passes ...
  base::Duration jitter = std::chrono::seconds(60);  // ... plus a random extra below this
};

class ManifestLoop {
 public:
  using Periods = ManifestPeriods;

  ManifestLoop(LoopDeps d, ClockSync& clock, Periods p = {}) : d_(std::move(d)), clock_(clock), p_(p) {}

  // Passes until ctx ends (its error) or the token is refused (unauthorized). Wakes on syncNow.
  base::Status Run(const base::Context& ctx);
  // One conditional fetch of the manifest; a changed one is stored and wakes the broadcaster
  // and the download loop.
  base::Status Refresh(const base::Context& ctx);

 private:
  base::Duration nextWait() const;

  LoopDeps d_;
  ClockSync& clock_;
  Periods p_;
};

}  // namespace agent
