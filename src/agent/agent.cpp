#include "agent/agent.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "agent/downloads/cache_open.h"
#include "agent/link/manifest_store.h"
#include "agent/link/pairing.h"
#include "agent/playback/broadcaster.h"
#include "agent/playback/playlog.h"
#include "cache/cache.h"
#include "state/state.h"

namespace agent {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {
// Until a subsystem plugs in its loop, the activity simply lasts as long as its context.
base::Status idle(const base::Context& ctx) {
  base::WaitFor(ctx, nullptr, std::chrono::hours(24 * 365));
  return base::Ok();
}
}  // namespace

Agent::Agent(Setup setup) : setup_(std::move(setup)), status_(setup_.version, clock_) {
  if (!setup_.log) setup_.log = base::Logger::Discard();
}

std::unique_ptr<Agent> Agent::Create(Setup setup) {
  std::unique_ptr<Agent> a(new Agent(std::move(setup)));
  a->manifests_ = std::make_unique<ManifestStore>(a->setup_.state, a->setup_.version);
  a->plays_ = std::make_unique<PlayLog>(a->setup_.state, a->setup_.log);
  Agent* self = a.get();
  a->activities_ = Activities{
      .startPlayers = [](const base::Context&) { return base::Ok(); },
      .openCache = [](const base::Context&) { return base::Ok(); },
      .loadClock = [](const base::Context&) { return base::Ok(); },
      .broadcaster = idle,
      .controlAPI = idle,
      // Without a pairing step, wait for an identity to appear in the store.
      .pair = [self](const base::Context& ctx) -> base::Status {
        for (;;) {
          auto tok = self->Store().DeviceToken();
          if (tok && !tok->empty()) return base::Ok();
          if (!ctx.Sleep(std::chrono::seconds(1))) return ctx.Err();
        }
      },
      .manifestLoop = idle,
      .downloadLoop = idle,
      .uploadLoop = idle,
      .updateLoop = idle,
      .channelLoop = idle,
      .refreshManifest = {},
  };
  if (a->setup_.state) UseContentCache(*a, a->setup_.state->Dir());
  a->bc_ = std::make_shared<Broadcaster>(*a);
  // The volume loops wait for the mute's end they knew: a new one must wake them.
  a->status_.OnMuteChange([self] { self->bc_->PokeVolume(); });
  return a;
}

base::Status Agent::OpenCache(const std::string& dir) {
  if (setup_.cache) return base::Ok();
  auto c = cache::Cache::Open(dir, {.savedIndex = true});
  if (!c) return c.error();
  ownCache_ = std::move(*c);
  setup_.cache = ownCache_.get();
  return base::Ok();
}

Agent::~Agent() = default;

base::Status Agent::runActivity(const char* name, const Loop& loop, const base::Context& ctx) {
  auto st = loop(ctx);
  if (!st && !ctx.Cancelled()) setup_.log->Error("activity stopped", {{"activity", name}, {"err", st.error()}});
  return st;
}

int ExitStatus(StopCause cause) {
  switch (cause) {
    case StopCause::Restart:
    case StopCause::Update:
    case StopCause::Rollback:
      return 3;
    case StopCause::None:
    case StopCause::Signal:
      break;
  }
  return 0;
}

const char* StopCauseText(StopCause cause) {
  switch (cause) {
    case StopCause::None:
      return "none";
    case StopCause::Signal:
      return "signal";
    case StopCause::Restart:
      return "restart";
    case StopCause::Update:
      return "update";
    case StopCause::Rollback:
      return "rollback";
  }
  return "unknown";
}

void Agent::RequestStop(StopCause cause) {
  {
    std::lock_guard lk(stopMu_);
    if (stopCause_ != StopCause::None) return;
    stopCause_ = cause;
  }
  setup_.log->Info("stop requested", {{"cause", StopCauseText(cause)}});
  stopping_.Cancel(base::Error(std::string("stopping: ") + StopCauseText(cause)));
}

StopCause Agent::StopRequested() {
  std::lock_guard lk(stopMu_);
  return stopCause_;
}

base::Status Agent::Run(const base::Context& outer) {
  // One context for the whole run, ended by the host's stop or by a stop the agent asks for.
  const base::Context ctx = stopping_.WithCancel();
  base::CancelHook hostStop(outer, [&outer, ctx] { ctx.Cancel(outer.Err()); });
  // First, as small reads: the manifest's read below holds the store for a while.
  if (auto st = activities_.loadClock(ctx); !st)
    setup_.log->Warn("clock: stored offset unreadable", {{"err", st.error()}});
  (void)activities_.startPlayers(ctx);
  // The first plan needs both the stored manifest and the cache's index: the manifest is read
  // while the cache is.
  std::jthread decode([this] { (void)manifests_->Current(); });
  if (auto st = activities_.openCache(ctx); !st) {
    bc_->StopOutputs();
    return st;
  }
  // The first plan may trust the index the cache saved; the walk that confirms it follows.
  std::jthread confirm([this, ctx] { confirmCacheIndex(ctx); });
  // The broadcaster and the control API run through every state of the identity; they are
  // joined before Run returns, so nothing uses the store after the host closes it.
  std::jthread rebuilds([this, ctx] { (void)runActivity("broadcaster", activities_.broadcaster, ctx); });
  std::jthread api([this, ctx] { (void)runActivity("control API", activities_.controlAPI, ctx); });

  while (!ctx.Cancelled()) {
    // A store that fails for a moment must not make a paired player pair again.
    auto tok = Store().DeviceToken();
    if (!tok) {
      setup_.log->Warn("device token unreadable, retrying", {{"err", tok.error()}});
      ctx.Sleep(periods_.retry);
      continue;
    }
    if (tok->empty()) {
      if (auto paired = activities_.pair(ctx); !paired) {
        if (ctx.Cancelled()) break;
        setup_.log->Warn("pairing failed, retrying", {{"err", paired.error()}});
        ctx.Sleep(periods_.pairRetry);
        continue;
      }
    }
    auto r = runPaired(ctx);
    if (ctx.Cancelled()) break;
    if (!r && base::Is(r.error(), base::Unauthorized())) {
      setup_.log->Warn("device token rejected: pairing again");
      forgetIdentity(ctx);
      wakes_.rebuildNow.Poke();
      continue;
    }
    // The channel ended without a refused token: pause, or a fault that ends it at once spins.
    if (!r) setup_.log->Warn("paired activities ended, restarting", {{"err", r.error()}});
    ctx.Sleep(periods_.retry);
  }
  confirm.join();
  // What the last download pass stored is known at the next start without a walk.
  if (Cache()) {
    if (auto st = Cache()->SaveIndex(); !st) setup_.log->Warn("cache index", {{"err", st.error()}});
  }
  return base::Ok();
}

void Agent::confirmCacheIndex(const base::Context& ctx) {
  cache::Cache* c = Cache();
  if (!c || c->Scanned()) return;
  // The walk would only slow the first plan down on a small machine: it waits for that plan, or
  // for a while when none comes.
  if (base::WaitFor(ctx, &wakes_.planBuilt, periods_.cacheWalkDelay) == base::WaitResult::Cancelled) return;
  bool changed = false;
  if (auto st = c->Rescan(&changed); !st) setup_.log->Warn("cache scan", {{"err", st.error()}});
  if (!changed) return;
  setup_.log->Info("cache index corrected by a scan");
  wakes_.rebuildNow.Poke();
  if (auto st = c->SaveIndex(); !st) setup_.log->Warn("cache index", {{"err", st.error()}});
}

void Agent::forgetIdentity(const base::Context& ctx) {
  // Pairing with the refused token still stored would only meet the refusal again.
  for (;;) {
    auto st = Store().ForgetIdentity();
    manifests_->Forget();  // whatever part of it was deleted
    if (st) return;
    setup_.log->Error("forget the refused identity, retrying", {{"err", st.error()}});
    if (!ctx.Sleep(periods_.retry)) return;
  }
}

base::Status Agent::runPaired(const base::Context& ctx) {
  base::Context paired = ctx.WithCancel();
  std::vector<std::jthread> loops;
  const std::pair<const char*, Loop*> named[] = {{"manifest loop", &activities_.manifestLoop},
                                                 {"download loop", &activities_.downloadLoop},
                                                 {"upload loop", &activities_.uploadLoop},
                                                 {"update loop", &activities_.updateLoop}};
  for (auto [name, loop] : named) {
    loops.emplace_back([this, name = name, loop = loop, paired] {
      auto r = (*loop)(paired);
      if (r || paired.Cancelled()) return;
      if (base::Is(r.error(), base::Unauthorized())) {
        paired.Cancel(base::Unauthorized());
        return;
      }
      // It stays stopped until the paired activities start again.
      setup_.log->Error("activity stopped", {{"activity", name}, {"err", r.error()}});
    });
  }
  base::Status result = activities_.channelLoop(paired);
  auto cause = paired.Cause();
  if (cause && base::Is(*cause, base::Unauthorized())) result = base::Unauthorized();
  paired.Cancel();
  // Joining here keeps the store and the client in use by one generation of loops at a time.
  loops.clear();
  return result;
}

ordered_json Agent::DeviceInfo() const { return agent::DeviceInfo(setup_.version); }

}  // namespace agent
