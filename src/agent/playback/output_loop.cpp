#include "agent/playback/output_loop.h"

#include <cmath>
#include <filesystem>

#include "agent/agent.h"
#include "agent/playback/emergency.h"
#include "agent/playback/playlog.h"
#include "base/text.h"
#include "cache/cache.h"
#include "player/player.h"

namespace agent {

const char* resultWord(PlayResult r) {
  switch (r) {
    case PlayResult::Complete:
      return "complete";
    case PlayResult::Skipped:
      return "skipped";
    case PlayResult::Missing:
      return "missing";
    case PlayResult::NoOutput:
    case PlayResult::NoSound:
      return "no_output";
    case PlayResult::Interrupted:
    case PlayResult::Failed:
      break;
  }
  return "interrupted";
}

OutputLoop::OutputLoop(Broadcaster& b, std::shared_ptr<player::Player> p, std::shared_ptr<base::WakeQueue> wake,
                       playout::Output out)
    : b_(b), a_(b.agent()), p_(std::move(p)), wake_(std::move(wake)), out_(std::move(out)) {}

bool OutputLoop::cachedOnDisk(const std::string& asset) {
  if (!a_.Cache() || !a_.Cache()->Has(asset)) return false;
  // A file deleted behind the cache's back would reach mpv as a path it cannot open; dropping it
  // from the index lets the next rebuild plan without it and the download loop fetch it again.
  std::error_code ec;
  if (std::filesystem::exists(a_.Cache()->Path(asset), ec)) return true;
  (void)a_.Cache()->Remove(asset);
  return false;
}

bool OutputLoop::sleepUntil(const base::Context& ctx, const base::Time& t) {
  return player::sleepFor(ctx, t - b_.Now(), wake_.get());
}

void OutputLoop::record(protocol::PlayEvent& ev, std::chrono::steady_clock::time_point since, int64_t capMS,
                        PlayResult r) {
  ev.PlayedMS = playedMS(ev.StartedAt, ev.StartedAt.Add(std::chrono::steady_clock::now() - since), capMS);
  ev.Result = resultWord(r);
  a_.Plays().Record(ev);
}

base::Status OutputLoop::playFile(const std::string& path, base::Duration offset) {
  auto st = p_->Play(path, offset);
  // Read after the file was accepted: an mpv that ended before it was started again for it.
  exitsAtPlay_ = exits_->load();
  return st;
}

void OutputLoop::Run(const base::Context& ctx) {
  // An mpv that ends is known at once, so the play it carried ends when it did, not at a tick.
  p_->OnExit([exits = exits_, wake = wake_] {
    exits->fetch_add(1);
    wake->Poke();
  });
  ApplyAudioDevice();
  while (!ctx.Cancelled()) {
    auto [slot, now] = b_.Next(out_.ID);
    if (!slot || slot->Start > now) {
      Fill(ctx, slot ? std::optional(slot->Start) : std::nullopt, std::nullopt);
      continue;
    }
    if (slot->Role == playout::SlotRole::Linked) {
      // On air like any slot, so that a rebuild keeps it instead of planning music into it.
      b_.SetOnAir(*slot);
      (void)p_->Stop();
      a_.Status().SetNowPlaying(out_.ID, "", PlayMode::Linked);
      b_.SetRole(out_.ID, playout::SlotRole::Unknown);
      bool ended = sleepUntil(ctx, slot->End());
      auto p = b_.OnAirEnd(out_.ID, *slot);
      if (ended || ctx.Cancelled() || !p.planned || p.end <= p.now) b_.ClearOnAir(out_.ID);
      continue;
    }
    if (!PlaySlot(ctx, *slot, now)) Fill(ctx, slot->End(), *slot);
  }
  p_->OnExit({});
  (void)p_->Stop();
  (void)p_->Close();
}

bool OutputLoop::PlaySlot(const base::Context& ctx, const playout::Slot& slot, const base::Time& now) {
  const auto since = std::chrono::steady_clock::now();
  protocol::PlayEvent ev = event(a_, now, out_, slot);
  if (!cachedOnDisk(slot.Asset)) {
    record(ev, since, 0, PlayResult::Missing);
    return false;
  }
  a_.Status().SetNowPlaying(out_.ID, slot.ItemID, PlayMode::Schedule);
  b_.SetRole(out_.ID, slot.Role);
  const std::string path = a_.Cache()->Path(slot.Asset);
  const bool real = p_->Real();
  // On air before mpv is asked: a rebuild while it loads the file keeps the slot as it is.
  b_.SetOnAir(slot);
  if (real) {
    if (auto st = playFile(path, now - slot.Start); !st) {
      b_.ClearOnAir(out_.ID);
      a_.Log()->Warn("play", {{"output", out_.ID}, {"item", slot.ItemID}, {"err", st.error()}});
      record(ev, since, 0, PlayResult::NoOutput);
      return false;
    }
  }
  b_.SetCurrent(slot);
  // The slot on air as the rebuilds left it: a clock correction moves it.
  PlayResult r = Watch(
      ctx, slot.Start, [&] { return b_.OnAirEnd(out_.ID, slot); }, path);
  b_.ClearOnAir(out_.ID);
  b_.ClearCurrent(out_.ID);
  if (!real && r == PlayResult::Complete) r = PlayResult::NoOutput;
  if (r == PlayResult::Interrupted) (void)p_->Stop();
  record(ev, since, slot.DurationMS, r);
  return r != PlayResult::Failed && r != PlayResult::Skipped && r != PlayResult::NoSound;
}

bool OutputLoop::noSound() {
  auto fault = p_->AudioFault();
  if (!fault) return false;
  if (*fault != noSound_) {
    a_.Log()->Warn("no sound output", {{"output", out_.ID}, {"reason", *fault}});
    a_.Status().Set("no_sound." + out_.ID, *fault);
    noSound_ = *fault;
  }
  return true;
}

void OutputLoop::soundWorks() {
  if (noSound_.empty()) return;
  a_.Log()->Info("sound output works again", {{"output", out_.ID}});
  a_.Status().Set("no_sound." + out_.ID, nullptr);
  noSound_.clear();
}

void OutputLoop::Fill(const base::Context& ctx, std::optional<base::Time> until,
                      const std::optional<playout::Slot>& filling) {
  const base::Time now = b_.Now();
  playout::OpenState open = b_.OpenAt(now);
  if (open.Open && (!until || open.ClosesAt < *until)) until = open.ClosesAt;
  if (!until || (!open.Open && *until - now > b_.periods.closedLook)) until = now.Add(b_.periods.closedLook);
  // A gap shorter than the pool's lead (the pause between two spots of a block) is waited out
  // in silence: the pool would give way at once, and the loop would turn until the next slot.
  const bool shortGap = *until - now < b_.periods.emergencyLead;
  // Without a sound output the pool fails the same way, and mpv would be started again and again:
  // the output waits calmly and tries the schedule again.
  if (!noSound_.empty()) until = std::min(*until, now.Add(b_.periods.noSoundRetry));
  if (open.Open && out_.Kind == playout::OutputKind::Audio && !shortGap && noSound_.empty()) {
    auto cached = emergencyCached(a_);
    if (!cached.empty()) {
      PlayEmergency(ctx, cached, *until, filling);
      return;
    }
  }
  (void)p_->Stop();
  a_.Status().SetNowPlaying(out_.ID, "", open.Open ? PlayMode::Idle : PlayMode::Closed);
  b_.SetRole(out_.ID, playout::SlotRole::Unknown);
  sleepUntil(ctx, *until);
}

PlayResult OutputLoop::Watch(const base::Context& ctx, const base::Time& startedAt, const EndFn& endFn,
                             const std::string& path) {
  const PlayoutPeriods& per = b_.periods;
  using Steady = std::chrono::steady_clock;
  auto tickAt = Steady::now() + per.watchTick;
  // On the steady clock: a correction of the agent's clock must not hide a silence or make one.
  Steady::time_point lastChange = Steady::now();
  player::Duration lastPos{-1};  // none yet: positions are never negative
  int restarts = 0;
  std::optional<base::Time> plannedEnd;
  Steady::time_point endAt;
  for (;;) {
    if (p_->Real() && playerEnded()) {
      (void)wake_->TryTake();  // the exit's own poke; the caller reads the timeline again anyway
      a_.Status().NoteSilence(out_.ID);
      a_.Log()->Warn("mpv ended during the play", {{"output", out_.ID}});
      return PlayResult::Failed;
    }
    const PlannedEnd p = endFn();
    if (!p.planned) return PlayResult::Interrupted;
    // The end is timed on the steady clock from when the plan named it: a correction of the
    // agent's clock alone moves neither the end nor what plays; a changed plan is taken anew.
    if (!plannedEnd || p.end != *plannedEnd) {
      endAt = Steady::now() + (p.end - p.now);
      plannedEnd = p.end;
    }
    if (endAt <= Steady::now()) return PlayResult::Complete;
    bool endFirst = endAt <= tickAt;
    switch (base::Wait(ctx, wake_.get(), endFirst ? endAt : tickAt)) {
      case base::WaitResult::Cancelled:
        return PlayResult::Interrupted;
      case base::WaitResult::Woken:
        if (b_.Skipped(out_.ID)) return PlayResult::Skipped;
        continue;
      case base::WaitResult::Deadline:
        if (endFirst) return PlayResult::Complete;
        break;
    }
    tickAt += per.watchTick;
    if (!p_->Real()) continue;
    auto pos = p_->Position();
    const Steady::time_point t = Steady::now();
    if (noSound()) return PlayResult::NoSound;
    if (pos && pos->playing && (out_.Kind != playout::OutputKind::Audio || pos->position != lastPos)) {
      if (lastPos >= player::Duration(0)) soundWorks();
      lastChange = t;
      lastPos = pos->position;
      continue;
    }
    if (pos && !pos->playing) {
      if (endAt - t < per.idleGrace || t - lastChange < per.idleLimit) continue;
      a_.Status().NoteSilence(out_.ID);
      auto left = std::chrono::round<std::chrono::seconds>(endAt - t);
      a_.Log()->Warn("output idle before the end of its slot",
                     {{"output", out_.ID}, {"left", base::FormatDuration(left)}});
      return PlayResult::Failed;
    }
    if (t - lastChange < per.silenceLimit) continue;
    a_.Status().NoteSilence(out_.ID);
    if (restarts >= per.maxRestarts) {
      a_.Log()->Error("output stays silent after restarting mpv", {{"output", out_.ID}, {"restarts", restarts}});
      return PlayResult::Failed;
    }
    ++restarts;
    std::vector<base::Attr> attrs{{"output", out_.ID}};
    if (!pos) attrs.emplace_back("err", pos.error());
    attrs.emplace_back("attempt", restarts);
    a_.Log()->Log(base::Level::Warn, "silence on the output: restarting mpv", attrs);
    p_->Restart();
    if (auto st = playFile(path, b_.Now() - startedAt); !st) {
      a_.Log()->Warn("replay after restart", {{"output", out_.ID}, {"err", st.error()}});
    }
    lastChange = Steady::now();
    lastPos = player::Duration{-1};
  }
}

}  // namespace agent
