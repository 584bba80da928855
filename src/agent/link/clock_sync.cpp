/*
 * Measures how far the server's clock is ahead of the local one and shares the result through the
 * live status and the store. At start a stored offset that is recent enough fills the live status;
 * each sync then replaces it with the best of three samples. The timeline is woken only when the
 * correction is large enough to matter.
 */
#include "agent/link/clock_sync.h"

#include "agent/live_status.h"
#include "base/text.h"
#include "client/client.h"

namespace agent {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr base::Duration kClockFresh = std::chrono::hours(24);
// Only a correction above this moves the timeline.
constexpr base::Duration kCorrectionThreshold = std::chrono::seconds(1);

long long wholeMS(base::Duration d) { return duration_cast<milliseconds>(d).count(); }

}  // namespace

bool clockOK(const Clock& c, base::Time now) { return !c.measuredAt.IsZero() && now - c.measuredAt < kClockFresh; }

bool offsetMoved(base::Duration from, base::Duration to) {
  base::Duration moved = to - from;
  return moved > kCorrectionThreshold || moved < -kCorrectionThreshold;
}

int bestSample(const std::vector<ClockSample>& samples, base::Duration limit) {
  int best = -1;
  for (size_t i = 0; i < samples.size(); i++) {
    if (samples[i].rtt > limit) continue;
    // With <= an equal round trip does not replace the earlier sample.
    if (best >= 0 && samples[best].rtt <= samples[i].rtt) continue;
    best = static_cast<int>(i);
  }
  return best;
}

base::Status ClockSync::load() {
  auto stored = d_.store.ClockOffset();
  if (!stored) return stored.error();
  if (!*stored) return base::Ok();
  const Clock& c = **stored;
  if (c.measuredAt.IsZero() || d_.clocks.Now() - c.measuredAt > p_.maxAge) return base::Ok();
  d_.serverTime->SetOffset(c);
  return base::Ok();
}

base::Status ClockSync::Sync(const base::Context& ctx) {
  auto token = d_.store.DeviceToken();
  if (!token) return token.error();
  std::vector<ClockSample> samples;
  for (int i = 0; i < 3; i++) {
    // The round trip is timed on the steady clock, so a change of the wall clock during the
    // request cannot distort it.
    auto t0 = d_.clocks.Steady();
    auto server = d_.api->ServerTime(ctx, *token);
    auto t1 = d_.clocks.Steady();
    auto received = d_.clocks.Now();
    // One failed request ends the sync and drops the samples already taken, leaving the live and
    // stored offsets as they were.
    if (!server) return server.error();
    samples.push_back(ClockSample{*server, t1 - t0, received});
  }
  int best = bestSample(samples, p_.sampleLimit);
  if (best < 0) return base::Error("clock: no answer under " + base::FormatDuration(p_.sampleLimit));
  const ClockSample& s = samples[best];
  // The answer is assumed to have left the server half a round trip before it arrived. With server
  // time 12:00:10.0, a round trip of 0.4 s and local arrival at 12:00:05.2, the offset is 10.2 -
  // 5.2 = +5 s, logged as a PC clock error of -5000 ms.
  base::Duration candidate = s.server.Add(s.rtt / 2) - s.received;

  Clock old = d_.serverTime->Offset();
  // measuredAt is uncorrected local time, the same clock load() uses to judge the offset's age.
  Clock now{candidate, d_.clocks.Now()};
  d_.serverTime->SetOffset(now);
  if (auto st = d_.store.SetClockOffset(now); !st) d_.log->Warn("store clock offset", {{"err", st.error()}});

  if (offsetMoved(old.offset, candidate)) {
    d_.log->Info("clock corrected by the server",
                 {{"pc_clock_error_ms", -wholeMS(candidate)}, {"rtt_ms", wholeMS(s.rtt)}});
    d_.wakes->rebuildNow.Poke();
  }
  return base::Ok();
}

}  // namespace agent
