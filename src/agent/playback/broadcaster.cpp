/*
 * Turns the manifest into a timeline and runs a player with an output loop and a volume loop for
 * each output. Run repeats one cycle: Build lays out the plan, syncOutputs restarts the players if
 * the set of outputs changed, and the loops are woken to read the result. The loops report back
 * what plays through SetCurrent and SetOnAir, and the next Build carries that over. Shared state
 * is guarded by mu_, which is released before waits, disk writes and stopping the loops.
 */
#include "agent/playback/broadcaster.h"

#include <date/tz.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/dayplan.h"
#include "agent/playback/output_loop.h"
#include "agent/playback/playlog.h"
#include "cache/cache.h"
#include "platform/memory.h"
#include "player/player.h"
#include "playout/calendar.h"
#include "playout/records_json.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

// A manifest that lists no outputs still gets one audio output, so the result is never empty.
std::vector<playout::Output> outputsOf(const std::vector<playout::Output>& manifestOutputs) {
  if (!manifestOutputs.empty()) return manifestOutputs;
  playout::Output main;
  main.ID = "audio-main";
  main.Kind = playout::OutputKind::Audio;
  return {main};
}

// Identifies a set of outputs by ID, kind and video sound policy. The parts are sorted, so listing
// the same outputs in another order gives the same text and restarts nothing. A field left out of
// it can change without a restart, and the running loops then keep their old copy.
std::string outputSignature(const std::vector<playout::Output>& outs) {
  std::vector<std::string> parts;
  for (const auto& o : outs)
    parts.push_back(o.ID + "/" + std::string(playout::OutputKindText(o.Kind, o.KindText)) + "/" + o.VideoSoundPolicy);
  std::sort(parts.begin(), parts.end());
  std::string sig;
  for (const auto& p : parts) {
    if (!sig.empty()) sig += ",";
    sig += p;
  }
  return sig;
}

// One second past the next midnight in the given zone: at 14:30 on 3 May it gives 00:00:01 on 4
// May. It steps by calendar date and not by 24 hours, so days of 23 or 25 hours come out right.
base::Time nextRebuildAt(const base::Time& now, const date::time_zone* loc) {
  base::Time tomorrow = playout::dayStart(playout::addDays(now.In(loc ? loc : base::UTCZone()), 1), loc);
  return tomorrow.Add(std::chrono::seconds(1));
}

Broadcaster::Broadcaster(Agent& a) : a_(a), loc_(base::UTCZone()) {}

// The loops use this object, so they must end before its members go.
Broadcaster::~Broadcaster() { stopOutputs(); }

void Broadcaster::Poke() { a_.Wake().rebuildNow.Poke(); }

void Broadcaster::LoadStoredOutputs() {
  auto text = a_.State() ? a_.Store().OutputsJSON() : std::string();
  if (!text || text->empty()) return;
  std::vector<playout::Output> outs;
  // With exceptions turned off, text that is not JSON gives a discarded value instead of throwing.
  if (!playout::FromJSON(nlohmann::json::parse(*text, nullptr, false), outs) || outs.empty()) return;
  std::lock_guard lk(mu_);
  earlyOutputs_ = std::move(outs);
  // Kept so that storeOutputs can skip writing an identical list.
  storedOutputs_ = std::move(*text);
}

void Broadcaster::StartStoredOutputs(const base::Context& ctx) {
  LoadStoredOutputs();
  {
    std::lock_guard lk(mu_);
    if (earlyOutputs_.empty()) return;  // Run starts the manifest's own
    manifestOutputs_ = std::move(earlyOutputs_);
    // A moved-from vector has no promised content, and startPlayersEarly tests this one with
    // empty().
    earlyOutputs_.clear();
  }
  syncOutputs(ctx);
}

void Broadcaster::startPlayersEarly(const base::Context& ctx) {
  std::vector<playout::Output> outs;
  {
    std::lock_guard lk(mu_);
    outs = std::move(earlyOutputs_);
    earlyOutputs_.clear();
    // outputs_ holds the signature of the running set, so a non-empty one means StartStoredOutputs
    // has already started players.
    if (outs.empty() && !outputs_.empty()) return;  // started before Run
  }
  // Without stored outputs (an older store), the manifest's own once it is decoded.
  if (outs.empty()) {
    const auto snap = a_.Manifests().Current();
    if (!snap.manifest) return;
    outs = PlanOutputs(*snap.manifest);
  }
  {
    std::lock_guard lk(mu_);
    manifestOutputs_ = std::move(outs);
  }
  syncOutputs(ctx);
}

void Broadcaster::storeOutputs(const std::vector<playout::Output>& outs) {
  std::string text = playout::ToJSON(outs).dump();
  {
    std::lock_guard lk(mu_);
    // Compared under the lock but written outside it, so a slow disk does not hold up the players.
    if (text == storedOutputs_ || !a_.State()) return;
  }
  if (auto st = a_.Store().SetOutputsJSON(text); !st) {
    a_.Log()->Warn("store outputs", {{"err", st.error()}});
    return;
  }
  std::lock_guard lk(mu_);
  // Updated only after a successful write, so the next build tries a failed one again.
  storedOutputs_ = std::move(text);
}

// The order matters: syncOutputs reads the outputs that Build has just set, and the wake-ups come
// last so that the loops find both the new plan and their players.
base::Status Broadcaster::Run(const base::Context& ctx) {
  startPlayersEarly(ctx);
  while (!ctx.Cancelled()) {
    const base::Time now = Build();
    // Taken from the steady clock, so a correction of the wall clock cannot stretch or shorten the
    // gap between rebuilds.
    const auto builtAt = std::chrono::steady_clock::now();
    syncOutputs(ctx);
    a_.Wake().planBuilt.Poke();
    const date::time_zone* loc;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, w] : wakes_) w->Poke();
      // New settings or overlays may change a volume; the volume loops wait only for what they know.
      for (auto& [id, w] : volWakes_) w->Poke();
      loc = loc_;
    }
    // The current time is read again here, so the time spent building is not added to the wait.
    base::Duration left = nextRebuildAt(now, loc) - a_.Now();
    if (base::WaitFor(ctx, &a_.Wake().rebuildNow, left) == base::WaitResult::Cancelled) break;
    // The pokes of a burst meanwhile make one rebuild.
    const auto wait = builtAt + periods.rebuildGap - std::chrono::steady_clock::now();
    // With a gap of 10 seconds, a poke 4 seconds after the build waits 6 more, while one after 15
    // seconds gives a negative value and rebuilds at once. TryTake then drops a poke that came
    // during this wait, because the coming build covers it.
    if (wait > base::Duration::zero() && base::WaitFor(ctx, nullptr, wait) == base::WaitResult::Cancelled) break;
    (void)a_.Wake().rebuildNow.TryTake();
  }
  stopOutputs();
  return base::Ok();
}

// Lays out a new plan and swaps it in. Returns the time it was built for, from which Run works out
// the next midnight.
base::Time Broadcaster::Build() {
  // What is on air started, and ends, by the PC's clock; a correction of the offset since the last
  // build moves it by as much on the corrected clock the new plan is laid out on. One reading of
  // the offset for both: now and the move must agree.
  const base::Duration offset = a_.ServerTime().Offset().offset;
  const base::Time now = a_.ServerTime().NowWith(offset);
  // If the offset goes from +2 to +5 seconds, moved is +3 seconds. The first build has nothing to
  // move.
  const base::Duration moved = builtOffset_ ? offset - *builtOffset_ : base::Duration::zero();
  // The shared decoded manifest: a rebuild after every stored file must not decode it again.
  const auto snap = a_.Manifests().Current();
  const protocol::Manifest* m = snap.manifest.get();
  // Without a manifest the plan is emptied, and syncOutputs falls back to the single default
  // output. The stored outputs and onAir_ are left alone.
  if (!m) {
    std::lock_guard lk(mu_);
    builtOffset_ = offset;
    tl_ = {};
    indexSlots();
    history_.clear();
    haveManifest_ = false;
    settings_ = {};
    manifestOutputs_.clear();
    return now;
  }
  std::vector<playout::Slot> onAir, keep;
  {
    std::lock_guard lk(mu_);
    // Copied, because the output loops may change onAir_ during the build. onAir keeps the slots
    // as they were and keep gets the moved ones at the same index; the swap at the end needs both.
    for (const auto& [id, s] : onAir_) onAir.push_back(s);
  }
  for (auto s : onAir) {
    s.Start = s.Start.Add(moved);
    keep.push_back(std::move(s));
  }
  std::optional<playout::AssetSet> available;
  // Without a cache this stays without a value, which is distinct from an empty set.
  if (a_.Cache()) available = playout::AssetSet(a_.Cache()->Digests());
  // A manifest with a nil player ID is still planned, but its outputs are not stored and OpenAt
  // returns its default state.
  const bool haveManifest = !m->PlayerID.IsNil();
  base::AnyJSON settings = m->Settings;
  // Only this task writes tl_ and history_, so it reads them here without the lock.
  Replaced replaced{tl_, history_};
  playout::Input in = PlanInput(*m, now, keep, std::move(available), tl_.Slots.empty() ? nullptr : &replaced);
  // These are copied out before the input is moved into BuildTwoDays.
  std::vector<playout::Output> outs = in.Outputs;
  std::vector<playout::Play> history = in.History;
  const playout::Config cfg = in.Config;
  const date::time_zone* loc = in.Location;
  // The plan before, on the corrected clock of this one (a copy only after a correction).
  const playout::Timeline* before = tl_.Slots.empty() ? nullptr : &tl_;
  playout::Timeline movedBefore;
  if (before && moved != base::Duration::zero()) {
    movedBefore = tl_;
    for (auto& s : movedBefore.Slots) s.Start = s.Start.Add(moved);
    for (auto& o : movedBefore.Overlays) o.Start = o.Start.Add(moved);
    before = &movedBefore;
  }
  playout::Timeline tl = BuildTwoDays(std::move(in), now, before);
  size_t slots = tl.Slots.size();
  // Today's warnings: BuildTwoDays keeps only those.
  size_t warnings = tl.Warnings.size();
  std::string day = playout::dateText(now.In(loc));
  if (haveManifest) storeOutputs(outs);
  {
    // Everything from one build is replaced under one lock, so readers do not combine a new plan
    // with the old offset, zone or settings.
    std::lock_guard lk(mu_);
    builtOffset_ = offset;
    tl_ = std::move(tl);
    indexSlots();
    history_ = std::move(history);
    haveManifest_ = haveManifest;
    settings_ = std::move(settings);
    manifestOutputs_ = std::move(outs);
    cfg_ = cfg;
    loc_ = loc;
    // Moved with the new plan, unless its play ended meanwhile.
    for (size_t i = 0; moved != base::Duration::zero() && i < onAir.size(); ++i) {
      const auto& was = onAir[i];
      // Replaced only if the entry still equals the slot copied at the start. If another play
      // began during the build, its slot differs and stays.
      if (auto it = onAir_.find(was.Output); it != onAir_.end() && it->second == was) it->second = keep[i];
      if (auto it = current_.find(was.Output); it != current_.end() && it->second == was) it->second = keep[i];
    }
  }
  // The input's copy of the library and the engine's indexes were freed; without this the
  // allocator keeps them, and the initial fill of the cache rebuilds many times.
  platform::ReleaseFreeMemory();
  a_.Log()->Info("timeline built", {{"slots", slots}, {"warnings", warnings}, {"day", day}});
  return now;
}

// Uses the offset the plan was built with and not the latest one, so that slots and time are
// compared on the same clock until the next build. Before the first build it is the agent's time.
// The caller holds mu_.
base::Time Broadcaster::nowLocked() { return builtOffset_ ? a_.ServerTime().NowWith(*builtOffset_) : a_.Now(); }

base::Time Broadcaster::Now() {
  std::lock_guard lk(mu_);
  return nowLocked();
}

// Restarts the outputs when their signature differs from the running one. An equal signature
// returns early, so an ordinary rebuild does not interrupt playback.
void Broadcaster::syncOutputs(const base::Context& ctx) {
  std::vector<playout::Output> outs;
  {
    std::lock_guard lk(mu_);
    outs = outputsOf(manifestOutputs_);
  }
  std::string sig = outputSignature(outs);
  {
    std::lock_guard lk(mu_);
    if (sig == outputs_) return;
  }
  // The old loops must be gone before their queues and players are dropped from the maps below.
  stopOutputs();
  // A stop has begun: its outputs are gone, and a rebuild must not bring them back.
  if (ctx.Cancelled()) return;
  auto gen = std::make_unique<Gen>(ctx.WithCancel());
  std::lock_guard lk(mu_);
  outputs_ = sig;
  wakes_.clear();
  volWakes_.clear();
  players_.clear();
  outs_.clear();
  role_.clear();
  // Started with mu_ held, so a new loop that calls back waits until the maps are complete.
  for (const auto& o : outs) startOutput(*gen, o);
  gen_ = std::move(gen);
}

// Creates the player, its two wake queues and its two loops. The caller holds mu_.
void Broadcaster::startOutput(Gen& gen, const playout::Output& out) {
  // An output ID listed twice runs once: two loops on one player would fight over it.
  if (outs_.contains(out.ID)) {
    a_.Log()->Warn("output listed twice: running the first", {{"output", out.ID}});
    return;
  }
  if (out.Kind == playout::OutputKind::Unknown) {
    a_.Log()->Warn("output of unknown kind: runs silent", {{"output", out.ID}, {"kind", out.KindText}});
  }
  auto wake = std::make_shared<base::WakeQueue>();
  auto volWake = std::make_shared<base::WakeQueue>();
  bool display = out.Kind == playout::OutputKind::Display;
  std::shared_ptr<player::Player> p =
      a_.Given().newPlayer
          ? a_.Given().newPlayer(out.ID, display)
          : player::newPlayer(a_.Given().mpv, a_.Given().mpvArgs, a_.State()->Dir(), out.ID, display, a_.Log());
  wakes_[out.ID] = wake;
  volWakes_[out.ID] = volWake;
  players_[out.ID] = p;
  outs_[out.ID] = out;
  // Player, queue and output are captured by value, so the loops do not depend on the map entries.
  // They do use this object, which has to outlive them.
  gen.loops.emplace_back([this, ctx = gen.ctx, p, wake, out] { OutputLoop(*this, p, wake, out).Run(ctx); });
  gen.loops.emplace_back([this, ctx = gen.ctx, p, volWake, out] { VolumeLoop(*this, p, volWake, out).Run(ctx); });
}

void Broadcaster::stopOutputs() {
  {
    std::lock_guard lk(mu_);
    // Cleared so that the next syncOutputs starts the outputs again even if the list is the same.
    outputs_.clear();
  }
  // Destroyed outside mu_: the loops take it on their way out.
  gen_.reset();
}

OutputPlayer Broadcaster::Player(const std::string& output) {
  std::lock_guard lk(mu_);
  auto it = players_.find(output);
  if (it == players_.end()) return {};
  // startOutput fills players_ and outs_ together, so this lookup finds an entry. An unknown
  // output has already returned a default OutputPlayer.
  return OutputPlayer{it->second, outs_[output], true};
}

std::vector<std::string> Broadcaster::OutputsOfKind(playout::OutputKind kind) {
  std::lock_guard lk(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, o] : outs_) {
    if (o.Kind == kind) ids.push_back(id);
  }
  return ids;  // the map keeps them sorted
}

void Broadcaster::SetRole(const std::string& output, playout::SlotRole role) {
  std::shared_ptr<base::WakeQueue> w;
  {
    std::lock_guard lk(mu_);
    playout::SlotRole& r = role_[output];
    // Only a change wakes the volume loop. An output seen for the first time starts with the
    // default role, so setting that one counts as no change.
    if (r == role) return;
    r = role;
    auto it = volWakes_.find(output);
    if (it != volWakes_.end()) w = it->second;
  }
  if (w) w->Poke();
}

void Broadcaster::SetCurrent(const playout::Slot& slot) {
  std::lock_guard lk(mu_);
  current_[slot.Output] = slot;
  // A skip applies to the play during which it was asked for, so a new slot starts without it.
  skip_[slot.Output] = false;
}

void Broadcaster::ClearCurrent(const std::string& output) {
  std::lock_guard lk(mu_);
  current_.erase(output);
}

std::optional<playout::Slot> Broadcaster::PlayingSlot(const std::string& output) {
  std::lock_guard lk(mu_);
  auto it = current_.find(output);
  if (it == current_.end()) return std::nullopt;
  return it->second;
}

void Broadcaster::SetOnAir(const playout::Slot& slot) {
  std::lock_guard lk(mu_);
  // Build carries these slots into the next plan, while current_ is what PlayingSlot and SkipMusic
  // read.
  onAir_[slot.Output] = slot;
}

void Broadcaster::ClearOnAir(const std::string& output) {
  std::lock_guard lk(mu_);
  onAir_.erase(output);
}

// Must follow each assignment to tl_, under mu_: the index points into tl_.Slots, and replacing
// the timeline leaves the old pointers dangling. The stable sort keeps timeline order among slots
// with equal starts.
void Broadcaster::indexSlots() {
  byOutput_.clear();
  for (const auto& s : tl_.Slots) byOutput_[s.Output].push_back(&s);
  for (auto& [id, slots] : byOutput_) {
    std::stable_sort(slots.begin(), slots.end(),
                     [](const playout::Slot* x, const playout::Slot* y) { return x->Start < y->Start; });
  }
}

// Looks for the slot in the present plan by output, start and item, because a rebuild may have
// given it another end. If items B and A both start at 10:00:00, the binary search lands on B and
// the scan steps on to A. A slot the plan no longer has gets its own end and false. The caller
// holds mu_.
PlannedEnd Broadcaster::plannedLocked(const playout::Slot& slot) {
  const base::Time now = nowLocked();
  if (auto it = byOutput_.find(slot.Output); it != byOutput_.end()) {
    const auto& slots = it->second;
    auto from = std::lower_bound(slots.begin(), slots.end(), slot.Start,
                                 [](const playout::Slot* s, const base::Time& t) { return s->Start < t; });
    for (auto i = from; i != slots.end() && (*i)->Start == slot.Start; ++i) {
      if ((*i)->ItemID == slot.ItemID) return {(*i)->End(), true, now};
    }
  }
  return {slot.End(), false, now};
}

PlannedEnd Broadcaster::Planned(const playout::Slot& slot) {
  std::lock_guard lk(mu_);
  return plannedLocked(slot);
}

PlannedEnd Broadcaster::OnAirEnd(const std::string& output, const playout::Slot& slot) {
  std::lock_guard lk(mu_);
  auto it = onAir_.find(output);
  // The stored slot is preferred because Build moves it with a clock correction; the caller's copy
  // keeps the old start and would no longer match the plan.
  return plannedLocked(it == onAir_.end() ? slot : it->second);
}

playout::OpenState Broadcaster::OpenAt(const base::Time& t) {
  playout::Config cfg;
  const date::time_zone* loc;
  {
    std::lock_guard lk(mu_);
    if (!haveManifest_) return {};
    // Copied so that the calculation below runs without the lock.
    cfg = cfg_;
    loc = loc_;
  }
  return playout::OpenAt(loc, t, cfg);
}

Upcoming Broadcaster::Next(const std::string& output) {
  std::lock_guard lk(mu_);
  Upcoming u{std::nullopt, nowLocked()};
  auto it = byOutput_.find(output);
  if (it == byOutput_.end()) return u;
  // By start: the first that has not ended has the earliest start, and the first in timeline
  // order among equal ones.
  for (const playout::Slot* s : it->second) {
    // A running slot counts as next. With slots 10:00 to 10:03 and 10:03 to 10:06, the answer at
    // 10:02 is the first, and at exactly 10:03 the second.
    if (s->End() > u.now) {
      u.slot = *s;
      break;
    }
  }
  return u;
}

// Asks each audio output that plays music or an emergency item to skip it, and returns how many
// were asked. Other roles and other kinds of output play on, and 0 means there was nothing to
// skip.
int Broadcaster::SkipMusic() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& [id, s] : current_) {
    auto o = outs_.find(id);
    if (o == outs_.end() || o->second.Kind != playout::OutputKind::Audio) continue;
    if (s.Role != playout::SlotRole::Music && s.Role != playout::SlotRole::Emergency) continue;
    // Set before the poke, so the woken loop finds it in Skipped.
    skip_[id] = true;
    if (auto w = wakes_.find(id); w != wakes_.end()) w->second->Poke();
    ++n;
  }
  return n;
}

bool Broadcaster::Skipped(const std::string& output) {
  std::lock_guard lk(mu_);
  auto it = skip_.find(output);
  return it != skip_.end() && it->second;
}

void Broadcaster::PokeVolume() {
  std::lock_guard lk(mu_);
  for (auto& [id, w] : volWakes_) w->Poke();
}

// Gathers what the volume depends on at the given time: settings, role, whether a duck overlay is
// active, and the next moment that may change.
VolumeView Broadcaster::VolumeViewAt(const std::string& output, const base::Time& now) {
  std::lock_guard lk(mu_);
  VolumeView v;
  v.settings = settings_;
  if (auto it = role_.find(output); it != role_.end()) v.role = it->second;
  for (const auto& o : tl_.Overlays) {
    if (o.Output != output || o.Kind != playout::OverlayKind::Duck) continue;
    const base::Time end = o.Start.Add(std::chrono::milliseconds(o.DurationMS));
    // The start is inclusive and the end exclusive. For a duck from second 5 to second 9, second 3
    // gives not ducked with the next edge at 5, second 5 gives ducked with the edge at 9, and
    // second 9 gives not ducked.
    if (o.Start <= now && now < end) v.ducked = true;
    for (const base::Time& t : {o.Start, end}) {
      // Keeps the earliest edge still ahead; without one nextEdge stays empty.
      if (now < t && (!v.nextEdge || t < *v.nextEdge)) v.nextEdge = t;
    }
  }
  return v;
}

const date::time_zone* Broadcaster::Zone() {
  std::lock_guard lk(mu_);
  return loc_;
}

playout::Timeline Broadcaster::Timeline() {
  std::lock_guard lk(mu_);
  return tl_;
}

std::string Broadcaster::OutputsSignature() {
  std::lock_guard lk(mu_);
  return outputs_;
}

bool Broadcaster::VolumeIdle(const std::string& output) {
  std::shared_ptr<base::WakeQueue> w;
  {
    std::lock_guard lk(mu_);
    auto it = volWakes_.find(output);
    if (it == volWakes_.end()) return false;
    // The shared pointer keeps the queue alive after the lock is released, even if the outputs
    // restart meanwhile.
    w = it->second;
  }
  return w->Waiting();
}

// Installs early player start, the broadcaster and the upload loop as agent activities. They
// capture the agent by reference, so it must outlive them.
void UsePlayout(Agent& a) {
  a.Loops().startPlayers = [&a](const base::Context& ctx) {
    // Having no stored outputs is not an error: Run then starts the players from the manifest.
    a.Outputs().StartStoredOutputs(ctx);
    return base::Ok();
  };
  a.Loops().broadcaster = [&a](const base::Context& ctx) { return a.Outputs().Run(ctx); };
  a.Loops().uploadLoop = [&a](const base::Context& ctx) { return uploadLoop(a, ctx, a.Outputs().periods.uploadEvery); };
}

}  // namespace agent
