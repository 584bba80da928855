#include "agent/downloads/download_loop.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/agent.h"
#include "agent/downloads/download_plan.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/dayplan.h"
#include "agent/store.h"
#include "cache/cache.h"
#include "client/client.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

DownloadLoop::DownloadLoop(Agent& a, DownloadPeriods p, base::Clocks c)
    : a_(a), p_(p), clocks_(std::move(c)), gc_(*a.Cache(), *a.State(), a.Log(), p.gc, clocks_) {}

void DownloadLoop::touchRefs(const protocol::Manifest& m) {
  auto pool = a_.Store().Emergency();
  auto k = keep(&m, pool ? *pool : std::vector<EmergencyEntry>{});
  std::vector<std::string> shas(k.begin(), k.end());
  base::Time t = clocks_.Now();
  if (auto st = a_.State()->TouchRefs(shas, t); !st) a_.Log()->Warn("cache refs", {{"err", st.error()}});
}

void DownloadLoop::publish(const DownloadCounters& c) { a_.Status().SetDownloads(c.Map()); }

base::Result<base::SteadyTime> DownloadLoop::pass(const base::Context& ctx) {
  base::SteadyTime next = std::chrono::steady_clock::now() + p_.every;
  // The snapshot keeps this pass's manifest alive while a refresh replaces the current one.
  const auto snap = a_.Manifests().Current();
  // No manifest yet, or one that does not decode: nothing to do until the next one.
  if (!snap.manifest) return next;
  const protocol::Manifest& m = *snap.manifest;
  const date::time_zone* zone = PlanZone(m.Timezone);
  touchRefs(m);
  gc_.autoGC(&m);

  const int64_t limit = cacheLimit(m.Settings);
  const int64_t rate = maxKbps(m.Settings);
  const auto list = plan(a_.Now(), m, a_.Cache()->Available());
  DownloadCounters c;
  c.queued = static_cast<int>(list.size());
  c.done = static_cast<int>(listedAssets(m) - list.size());
  publish(c);

  std::string token;
  if (!list.empty()) {
    auto tok = a_.Store().DeviceToken();
    if (!tok) {
      a_.Log()->Warn("download", {{"err", tok.error()}});
      return next;
    }
    token = *tok;
  }

  bool full = false;
  for (const auto& d : list) {
    if (ctx.Cancelled()) return ctx.Err();
    const base::Time now = a_.Now();
    const Window w = downloadWindow(m.Settings, zone, now);
    --c.queued;
    if (w.inside || d.urgent) {
      if (!gc_.makeRoom(d.asset.Size, limit, &m)) {
        ++c.errors;
        full = true;
      } else if (auto st = a_.Cache()->Fetch(ctx, *a_.Client(), token, d.asset.SHA256, d.asset.Size, rate); !st) {
        if (base::Is(st.error(), base::Unauthorized())) return st.error();
        if (ctx.Cancelled()) return ctx.Err();
        a_.Log()->Warn("download", {{"sha256", d.asset.SHA256}, {"err", st.error()}});
        ++c.errors;
      } else {
        a_.Wake().rebuildNow.Poke();
        ++c.done;
      }
    } else {
      ++c.deferred;
      // The window opens on the agent's clock; the wait runs on this machine's.
      next = std::min(next, std::chrono::steady_clock::now() + (w.opensAt - now));
    }
    publish(c);
  }

  const int64_t total = a_.Cache()->Total();
  a_.Status().Set("cache_full", full);
  a_.Status().Set("cache_bytes", total);
  if (full)
    a_.Log()->Warn("cache full: files not downloaded",
                   {{"max_gb", limit / (int64_t{1} << 30)}, {"cache_bytes", total}});
  return next;
}

base::Status DownloadLoop::run(const base::Context& ctx) {
  for (;;) {
    auto next = pass(ctx);
    if (!next) return next.error();
    if (base::Wait(ctx, &a_.Wake().fetchNow, *next) == base::WaitResult::Cancelled) return ctx.Err();
  }
}

void UseDownloads(Agent& a, DownloadPeriods p) {
  a.Loops().downloadLoop = [&a, p](const base::Context& ctx) -> base::Status {
    // The cache is opened when Run starts, before any paired activity.
    if (!a.Cache()) return base::Error("download: no cache");
    DownloadLoop loop(a, p);
    return loop.run(ctx);
  };
}

}  // namespace agent
