#pragma once
// The agent's side of the server link: pairing, the manifest loop, clock sync and the stored
// emergency pool. UseServerLink plugs them into the agent's activities.
#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace protocol {
struct Manifest;
}
namespace state {
class State;
}

namespace agent {

class Agent;
struct Clock;

// Every delay of the server link in one place; tests shorten them.
struct LinkPeriods {
  base::Duration pollEvery = std::chrono::seconds(5);         // pairing polls
  base::Duration manifestEvery = std::chrono::minutes(10);    // between manifest passes ...
  base::Duration manifestJitter = std::chrono::seconds(60);   // ... plus a random extra below this
  base::Duration sampleLimit = std::chrono::seconds(5);       // longest clock round trip kept
  base::Duration clockMaxAge = std::chrono::hours(24 * 7);    // oldest stored offset loaded at start
};

// Sets the pair, loadClock and manifestLoop activities of a.
void UseServerLink(Agent& a, LinkPeriods p = {});

// Pairing (runs in Run's own task while there is no device token). No error once paired; the
// pairing code is in the log and in "pairing-code.txt" exactly while it is pending.
base::Status pair(Agent& a, const base::Context& ctx, const LinkPeriods& p = {});

// Clock sync, each manifest pass, and its stored form.
void loadClock(Agent& a, const LinkPeriods& p = {});
base::Status syncClock(Agent& a, const base::Context& ctx, const LinkPeriods& p = {});
// True when the clock was measured less than 24 hours before now (PC clock).
bool clockOK(const Clock& c, base::Time now);
bool clockOK(Agent& a);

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

// The manifest loop (returns unauthorized when the token is refused, else the context's error
// once cancelled) and one conditional fetch of the manifest.
base::Status manifestLoop(Agent& a, const base::Context& ctx, const LinkPeriods& p = {});
base::Status refreshManifest(Agent& a, const base::Context& ctx);

// The command channel's URLs: the stored "endpoints" list, or the one derived from the base URL.
std::vector<std::string> endpoints(Agent& a);

// The emergency pool as stored under "emergency".
struct EmergencyEntry {
  std::string ItemID;
  std::string Title;
  std::string Asset;
  int64_t DurationMS = 0;
  friend bool operator==(const EmergencyEntry&, const EmergencyEntry&) = default;
};
inline constexpr size_t kEmergencyMax = 200;
// The playable entries of a manifest: its emergency items, or its music when it has none.
std::vector<EmergencyEntry> emergencyEntries(const protocol::Manifest& m);
// Stores the manifest's entries when there is at least one; otherwise the stored pool stays.
void storeEmergency(Agent& a, const protocol::Manifest& m);
// The stored pool; empty when missing or unreadable.
std::vector<EmergencyEntry> emergencyPool(state::State& st);

}  // namespace agent
