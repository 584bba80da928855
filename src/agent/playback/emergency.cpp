/*
 * Keeps an open audio output sounding when its schedule leaves it silent. A manifest is reduced to
 * a capped list of playable entries; the stored list is later filtered to those in the cache, and
 * the output loop plays random picks from it one after another. Before each pick the plan is asked
 * whether the gap still exists, and during the play it is asked again to find the end. Each pick
 * leaves a play event, whatever its result.
 */
#include <date/date.h>

#include <random>
#include <utility>

#include "agent/agent.h"
#include "agent/playback/emergency.h"
#include "agent/playback/output_loop.h"
#include "agent/playback/playlog.h"
#include "cache/cache.h"
#include "player/player.h"
#include "protocol/manifest.h"

namespace agent {

std::vector<EmergencyEntry> emergencyCached(Agent& a) {
  std::vector<EmergencyEntry> out;
  if (!a.Cache()) return out;
  auto pool = a.Store().Emergency();
  if (!pool) return out;
  for (auto& e : *pool) {
    if (a.Cache()->Has(e.Asset)) out.push_back(std::move(e));
  }
  return out;
}

// The result refers into pool, so pool must outlive it.
const EmergencyEntry& pickEmergency(const std::vector<EmergencyEntry>& pool, const std::string& previous,
                                    const std::function<size_t(size_t n)>& draw) {
  // Drawing among the other items at once, instead of drawing again until one differs, cannot
  // spin when every entry names the same item.
  std::vector<const EmergencyEntry*> others;
  for (const auto& e : pool) {
    if (e.ItemID != previous) others.push_back(&e);
  }
  // With entries A, A, B and previous A, only B is left to draw from. When previous matches
  // nothing, as on the first pick, or matches every entry, the whole pool is drawn from.
  if (others.empty() || others.size() == pool.size()) return pool[draw(pool.size())];
  return *others[draw(others.size())];
}

namespace {

size_t drawUnseeded(size_t n) {
  // One generator per thread, so output loops on different threads share no state and need no
  // lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The distribution includes both bounds, hence n - 1; n = 0 would wrap around to the largest
  // size_t.
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

std::string clockText(const base::Time& t, const date::time_zone* loc) {
  auto wall = t.In(loc).Wall();
  auto tod = date::make_time(std::chrono::floor<std::chrono::seconds>(wall - date::floor<date::days>(wall)));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(tod.hours().count()),
                static_cast<int>(tod.minutes().count()), static_cast<int>(tod.seconds().count()));
  return buf;
}

}  // namespace

void OutputLoop::PlayEmergency(const base::Context& ctx, const std::vector<EmergencyEntry>& cached,
                               const base::Time& until, const std::optional<playout::Slot>& filling) {
  bool started = false;
  std::string previous;
  const bool real = p_->Real();
  while (!ctx.Cancelled()) {
    // A filled slot ends the pool when it leaves the plan; otherwise the next slot does, already
    // from emergencyLead before its start, so no item begins just to be cut.
    if (filling) {
      auto p = b_.Planned(*filling);
      if (!p.planned || p.now >= until) return;
    } else if (auto [n, now] = b_.Next(out_.ID); now >= until || (n && n->Start - now < b_.periods.emergencyLead)) {
      return;
    }
    // Said once when the pool takes over, not when it gives way before its first item.
    if (!std::exchange(started, true)) {
      // Must be read before SetNowPlaying below sets the mode; an output still in emergency mode
      // from an earlier call is not logged again.
      if (a_.Status().Mode(out_.ID) != PlayMode::Emergency) {
        a_.Log()->Warn("schedule leaves the output silent: playing the emergency pool",
                       {{"output", out_.ID}, {"tracks", cached.size()}, {"until", clockText(until, b_.Zone())}});
      }
      b_.SetRole(out_.ID, playout::SlotRole::Music);
    }
    const EmergencyEntry& e = pickEmergency(cached, previous, drawUnseeded);
    previous = e.ItemID;
    const base::Time now = b_.Now();
    const auto since = std::chrono::steady_clock::now();
    playout::Slot pseudo;
    pseudo.Start = now;
    pseudo.Output = out_.ID;
    pseudo.Role = playout::SlotRole::Emergency;
    pseudo.ItemID = e.ItemID;
    pseudo.Title = e.Title;
    pseudo.Asset = e.Asset;
    // Cut to the gap: a 180000 ms item with 60 s left gets 60000 ms, which also caps the recorded
    // played time.
    pseudo.DurationMS =
        std::min(e.DurationMS, std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count());
    a_.Status().SetNowPlaying(out_.ID, e.ItemID, PlayMode::Emergency);
    b_.SetCurrent(pseudo);
    protocol::PlayEvent ev = event(a_, now, out_, pseudo);
    const std::string path = a_.Cache()->Path(e.Asset);
    if (real) {
      if (auto st = playFile(path, player::Duration(0)); !st) {
        a_.Log()->Warn("play emergency", {{"output", out_.ID}, {"err", st.error()}});
        b_.ClearCurrent(out_.ID);
        record(ev, since, 0, PlayResult::NoOutput);
        // The pause keeps a failing player from spinning the loop; a wake-up or cancellation
        // returns to the caller, which reads the plan anew.
        if (!player::sleepFor(ctx, b_.periods.emergencyPause, wake_.get())) return;
        continue;
      }
    }
    bool preempted = false;
    const base::Time pseudoEnd = pseudo.End();
    PlayResult r = Watch(
        ctx, now,
        [&]() -> PlannedEnd {
          if (filling) {
            auto p = b_.Planned(*filling);
            if (!p.planned) preempted = true;
            return {pseudoEnd, p.planned, p.now};
          }
          auto [n, at] = b_.Next(out_.ID);
          // A slot that starts inside the item brings the end forward. Watch reports reaching that
          // end as Complete, so preempted remembers that the item was cut.
          if (n && n->Start < pseudoEnd) {
            preempted = true;
            return {n->Start, true, at};
          }
          return {pseudoEnd, true, at};
        },
        path);
    if (r == PlayResult::Failed || preempted) r = PlayResult::Interrupted;
    b_.ClearCurrent(out_.ID);
    // Without a real player nothing was heard, so a full run is not recorded as complete.
    if (!real && r == PlayResult::Complete) r = PlayResult::NoOutput;
    record(ev, since, pseudo.DurationMS, r);
    if (r == PlayResult::NoSound) return;  // the output waits for a sound output, not the pool
    // An mpv that ends as soon as it plays (no sound device) is not started again at once.
    if (real && playerEnded() && !player::sleepFor(ctx, b_.periods.emergencyPause, wake_.get())) return;
  }
}

std::vector<EmergencyEntry> emergencyEntries(const protocol::Manifest& m) {
  // The music stands in only when the emergency list itself is empty, not when its items lack a
  // usable rendition.
  const auto& items = m.Emergency.empty() ? m.Music : m.Emergency;
  std::vector<EmergencyEntry> out;
  for (const auto& item : items) {
    if (out.size() >= kEmergencyMax) break;
    for (const auto& r : item.Renditions) {
      // The first rendition with a length and an asset represents the item; items without one do
      // not count towards the cap.
      if (r.DurationMS > 0 && !r.Asset.empty()) {
        out.push_back(EmergencyEntry{item.ID, item.Title, r.Asset, r.DurationMS});
        break;
      }
    }
  }
  return out;
}

}  // namespace agent
