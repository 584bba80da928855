#include "agent/playback/playlog.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <thread>

#include "agent/agent.h"
#include "agent/link/clock_sync.h"
#include "client/client.h"
#include "protocol/codec.h"
#include "state/state.h"

namespace agent {

protocol::PlayEvent event(Agent& a, const base::Time& now, const playout::Output& out, const playout::Slot& slot) {
  protocol::PlayEvent ev;
  ev.EventID = base::UUID::NewV4();
  ev.OutputID = out.ID;
  if (auto id = base::UUID::Parse(slot.ItemID)) ev.ItemID = *id;
  if (auto id = base::UUID::Parse(slot.Campaign)) ev.CampaignID = *id;
  ev.Asset = slot.Asset;
  ev.Lang = slot.Lang;
  ev.Role = playout::SlotRoleText(slot.Role, slot.RoleText);
  ev.StartedAt = now;
  ev.WithSound =
      out.Kind == playout::OutputKind::Audio || (!out.VideoSoundPolicy.empty() && out.VideoSoundPolicy != "mute");
  ev.ClockOK = clockOK(a.ServerTime().Offset(), base::Now());  // measured on the PC clock
  return ev;
}

int64_t playedMS(const base::Time& startedAt, const base::Time& end, int64_t capMS) {
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - startedAt).count();
  return std::clamp<int64_t>(ms, 0, std::max<int64_t>(capMS, 0));
}

base::Status recordPlay(state::State& st, const protocol::PlayEvent& ev) {
  return st.PlaylogInsert(ev.EventID.String(), protocol::Encode(ev));
}

void PlayLog::Record(const protocol::PlayEvent& ev) {
  std::lock_guard lk(mu_);
  const bool wasKeeping = !kept_.empty();
  kept_.push_back(ev);
  if (kept_.size() > kMaxKept) {
    kept_.pop_front();
    ++dropped_;
  }
  auto st = flushLocked();
  if (!st && !wasKeeping) {
    // Kept in memory until it can be stored; logged once, not for every play until then.
    log_->Warn("record play", {{"err", st.error()}, {"kept", kept_.size()}});
  } else if (st && wasKeeping) {
    log_->Info("kept plays stored");
  }
}

base::Status PlayLog::Flush() {
  std::lock_guard lk(mu_);
  if (kept_.empty()) return base::Ok();
  auto st = flushLocked();
  if (st) log_->Info("kept plays stored");
  return st;
}

size_t PlayLog::Kept() {
  std::lock_guard lk(mu_);
  return kept_.size();
}

base::Status PlayLog::flushLocked() {
  if (dropped_ > 0) {
    log_->Error("plays lost: more kept in memory than it holds", {{"count", dropped_}});
    dropped_ = 0;
  }
  while (!kept_.empty()) {
    if (!st_) return base::Error("record play: no state store");
    if (auto st = recordPlay(*st_, kept_.front()); !st) return st;
    kept_.pop_front();
  }
  return base::Ok();
}

base::Result<std::vector<protocol::PlayEvent>> pendingPlays(state::State& st, int64_t limit, PlaysCursor& after) {
  std::vector<protocol::PlayEvent> out;
  while (static_cast<int64_t>(out.size()) < limit) {
    auto rows = st.PlaylogAfter(after.at, after.id, limit);
    if (!rows) return rows.error();
    for (auto& r : *rows) {
      if (static_cast<int64_t>(out.size()) == limit) break;
      if (auto ev = protocol::Decode<protocol::PlayEvent>(r.body)) out.push_back(std::move(*ev));
      after.at = r.at;
      after.id = std::move(r.id);
    }
    if (static_cast<int64_t>(rows->size()) < limit) break;
  }
  return out;
}

base::Result<std::vector<protocol::PlayEvent>> pendingPlays(state::State& st, int64_t limit) {
  PlaysCursor from;
  return pendingPlays(st, limit, from);
}

base::Status forgetPlays(state::State& st, const std::vector<std::string>& ids) { return st.PlaylogDeleteIDs(ids); }

namespace {

// Uploads batch after batch while they come full. The next batch is read before the answered
// events of the last one are deleted, and is on its way while that deletion commits: the commit's
// sync and the server's answer no longer add up.
base::Status drain(Agent& a, const base::Context& ctx) {
  state::State& store = *a.State();
  PlaysCursor cursor;
  auto batch = pendingPlays(store, kPlaylogBatch, cursor);
  if (!batch || batch->empty()) return base::Ok();
  // A backlog: its deletions reach across three trees, which the small page cache would read
  // again for every batch.
  struct LargeCache {
    state::State* store = nullptr;
    ~LargeCache() {
      if (store) (void)store->UseLargePageCache(false);
    }
  } large;
  if (static_cast<int64_t>(batch->size()) == kPlaylogBatch && store.UseLargePageCache(true)) large.store = &store;
  auto tok = store.Get("device_token");
  base::Status deleted = base::Ok();
  std::jthread deleting;
  auto joinDeletion = [&] {
    if (deleting.joinable()) deleting.join();
    return deleted ? deleted : base::Status(deleted.error().Wrap("playlog"));
  };
  while (batch && !batch->empty()) {
    auto ans = tok ? a.Client()->PostPlaylog(ctx, tok->value_or(""), *batch)
                   : base::Result<protocol::PlaylogAnswer>(tok.error());
    if (auto st = joinDeletion(); !st) return st;
    if (!ans) {
      if (base::Is(ans.error(), base::Unauthorized())) return ans.error();
      if (ctx.Cancelled()) return ctx.Err();
      a.Log()->Warn("playlog upload", {{"err", ans.error()}, {"pending", batch->size()}});
      return base::Ok();
    }
    if (!ans->Rejected.empty())
      a.Log()->Warn("playlog events rejected by the server", {{"count", ans->Rejected.size()}});
    std::vector<std::string> answered = std::move(ans->Accepted);
    answered.insert(answered.end(), ans->Rejected.begin(), ans->Rejected.end());
    // A full batch of which nothing was answered would only be sent again at once.
    if (static_cast<int64_t>(batch->size()) < kPlaylogBatch || answered.empty()) {
      deleted = forgetPlays(store, answered);
      return joinDeletion();
    }
    batch = pendingPlays(store, kPlaylogBatch, cursor);
    deleting =
        std::jthread([&store, &deleted, answered = std::move(answered)] { deleted = forgetPlays(store, answered); });
  }
  return joinDeletion();
}

}  // namespace

base::Status uploadLoop(Agent& a, const base::Context& ctx, base::Duration period, base::WakeQueue* wake) {
  for (;;) {
    (void)a.Plays().Flush();  // what could not be stored before, now that it may fit
    if (auto st = drain(a, ctx); !st) return st;
    if (base::WaitFor(ctx, wake, period) == base::WaitResult::Cancelled) return ctx.Err();
  }
}

}  // namespace agent
