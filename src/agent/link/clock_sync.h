#pragma once
// Clock sync: the offset of the server's clock against this PC's, measured at every manifest
// pass, kept in the agent's live status and stored under "clock_offset" for the next start.
#include <chrono>
#include <vector>

#include "agent/loop.h"
#include "base/error.h"

namespace agent {

// One clock sample: the server's time and the round trip that fetched it.
struct ClockSample {
  base::Time server;
  base::Duration rtt{0};
  base::Time received;  // local clock when the answer arrived
};

// The index of the sample to use: the shortest round trip not over limit, the first among
// equals; -1 when every round trip was over the limit.
int bestSample(const std::vector<ClockSample>& samples, base::Duration limit);

// True when a new offset moved the clock by more than 1 s from the old one, which is logged and
// moves the timeline.
bool offsetMoved(base::Duration from, base::Duration to);

// True when the clock was measured less than 24 hours before now (PC clock).
bool clockOK(const Clock& c, base::Time now);

struct ClockPeriods {
  base::Duration sampleLimit = std::chrono::seconds(5);  // longest round trip kept
  base::Duration maxAge = std::chrono::hours(24 * 7);    // oldest stored offset loaded at start
};

class ClockSync {
 public:
  using Periods = ClockPeriods;

  explicit ClockSync(LoopDeps d, Periods p = {}) : d_(std::move(d)), p_(p) {}

  // Puts the stored offset into the live status when it is at most maxAge old. A missing or
  // unreadable offset is no error; a failed read of the store is.
  base::Status load();
  // Three samples; the best one sets the live clock and is stored. Unauthorized at the first
  // refused request.
  base::Status Sync(const base::Context& ctx);

 private:
  LoopDeps d_;
  Periods p_;
};

}  // namespace agent
