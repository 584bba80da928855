/*
 * Keeps the offset that turns the device's time into the server's. syncClock() times three
 * requests, takes the quickest answer within the limit, sets the new offset on the agent and
 * stores it under "clock_offset". loadClock() puts a stored offset back while it is young enough.
 * clockOK() judges the age of the measurement and not the size of the offset, and a change of more
 * than a second pokes rebuildNow.
 */
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/server_link.h"
#include "base/json.h"
#include "base/text.h"
#include "client/client.h"
#include "state/state.h"

namespace agent {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr base::Duration kClockFresh = std::chrono::hours(24);
// Only a correction above this moves the timeline.
constexpr base::Duration kCorrectionThreshold = std::chrono::seconds(1);

long long wholeMS(base::Duration d) { return duration_cast<milliseconds>(d).count(); }

}  // namespace

void loadClock(Agent& a, const LinkPeriods& p) {
  auto v = a.State->Get("clock_offset");
  if (!v || !v->has_value()) return;
  auto j = base::json::Parse(**v);
  if (!j || !j->is_object()) return;
  int64_t offsetMS = 0;
  base::Time measured;
  if (!base::json::Read(*j, "offset_ms", offsetMS) || !base::json::Read(*j, "measured_at", measured)) return;
  // A zero time or a measurement older than clockMaxAge is dropped, and the agent's clock stays as
  // it was.
  if (measured.IsZero() || base::Now() - measured > p.clockMaxAge) return;
  a.setClock(Clock{milliseconds(offsetMS), measured});
}

bool clockOK(const Clock& c, base::Time now) { return !c.measuredAt.IsZero() && now - c.measuredAt < kClockFresh; }

bool clockOK(Agent& a) { return clockOK(a.clock(), base::Now()); }

// Works in both directions: from 200 ms to 1200 ms is exactly one second and gives false, to 1201
// ms gives true.
bool offsetMoved(base::Duration from, base::Duration to) {
  base::Duration moved = to - from;
  return moved > kCorrectionThreshold || moved < -kCorrectionThreshold;
}

// Returns the index of the shortest round trip within the limit, or -1. On a tie the earlier
// sample stays: 80, 30 and 30 ms with a limit of 50 ms give 1.
int bestSample(const std::vector<ClockSample>& samples, base::Duration limit) {
  int best = -1;
  for (size_t i = 0; i < samples.size(); i++) {
    if (samples[i].rtt > limit) continue;
    if (best >= 0 && samples[best].rtt <= samples[i].rtt) continue;
    best = static_cast<int>(i);
  }
  return best;
}

base::Status syncClock(Agent& a, const base::Context& ctx, const LinkPeriods& p) {
  std::vector<ClockSample> samples;
  for (int i = 0; i < 3; i++) {
    // The steady clock times the round trip, so a step of the wall clock during the request cannot
    // distort it.
    auto t0 = std::chrono::steady_clock::now();
    auto tok = a.State->Get("device_token");
    if (!tok) return tok.error();
    auto server = a.Client->ServerTime(ctx, tok->value_or(""));
    auto t1 = std::chrono::steady_clock::now();
    auto received = base::Now();
    if (!server) return server.error();
    samples.push_back(ClockSample{*server, t1 - t0, received});
  }
  int best = bestSample(samples, p.sampleLimit);
  if (best < 0) return base::Error("clock: no answer under " + base::FormatDuration(p.sampleLimit));
  const ClockSample& s = samples[best];
  // Takes the server's reading as made halfway through the round trip. Server 12:00:10.000, round
  // trip 200 ms, received at 12:00:05.100: 10.100 - 5.100 gives +5 s, so the device is 5 s behind.
  base::Duration candidate = s.server.Add(s.rtt / 2) - s.received;

  base::Time now = base::Now();
  // Read before setClock() replaces it; afterwards the comparison below would find no movement.
  Clock old = a.clock();
  a.setClock(Clock{candidate, now});

  nlohmann::ordered_json stored = {{"offset_ms", wholeMS(candidate)}, {"measured_at", base::FormatRFC3339Nano(now)}};
  (void)a.State->Set("clock_offset", stored.dump());

  if (offsetMoved(old.offset, candidate)) {
    a.Log->Info("clock corrected by the server",
                {{"pc_clock_error_ms", -wholeMS(candidate)}, {"rtt_ms", wholeMS(s.rtt)}});
    a.rebuildNow.Poke();
  }
  return base::Ok();
}

}  // namespace agent
