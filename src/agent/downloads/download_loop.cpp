#include "agent/downloads/download_loop.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "agent/agent.h"
#include "agent/downloads/download_plan.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/dayplan.h"
#include "agent/store.h"
#include "cache/cache.h"
#include "client/client.h"
#include "platform/memory.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

DownloadLoop::DownloadLoop(LoopDeps d, cache::Cache& cache, DownloadPeriods p)
    : d_(std::move(d)), cache_(cache), p_(p), gc_(cache, d_.store.DB(), d_.log, p.gc, d_.clocks) {}

void DownloadLoop::touchRefs(const protocol::Manifest& m) {
  auto pool = d_.store.Emergency();
  auto k = keep(&m, pool ? *pool : std::vector<EmergencyEntry>{});
  std::vector<std::string> shas(k.begin(), k.end());
  base::Time t = d_.clocks.Now();
  if (auto st = d_.store.DB().TouchRefs(shas, t); !st) d_.log->Warn("cache refs", {{"err", st.error()}});
}

void DownloadLoop::publish(const DownloadCounters& c) { d_.status->SetDownloads(c.Map()); }

base::Result<int64_t> DownloadLoop::freeBytes() const {
  if (p_.freeSpace) return p_.freeSpace(cache_.Dir());
  std::error_code ec;
  auto info = std::filesystem::space(cache_.Dir(), ec);
  if (ec) return base::Error("free space of " + cache_.Dir() + ": " + ec.message());
  return static_cast<int64_t>(info.available);
}

namespace {
constexpr int kFailuresLogged = 3;

// The failure without the file it concerns, so that the same fault of many files is one kind.
std::string failureKind(const base::Error& err, const std::string& sha) {
  std::string text = err.Text();
  for (size_t at; (at = text.find(sha)) != std::string::npos;) text.replace(at, sha.size(), "…");
  return text;
}
}  // namespace

base::Result<base::SteadyTime> DownloadLoop::Pass(const base::Context& ctx) {
  base::SteadyTime next = std::chrono::steady_clock::now() + p_.every;
  // The snapshot keeps this pass's manifest alive while a refresh replaces the current one.
  const auto snap = d_.manifests->Current();
  // No manifest yet, or one that does not decode: nothing to do until the next one.
  if (!snap.manifest) return next;
  // What to fetch and what to collect follow from the walk, not from the index saved last.
  if (!cache_.WaitScanned(ctx)) return ctx.Err();
  const protocol::Manifest& m = *snap.manifest;
  const date::time_zone* zone = PlanZone(m.Timezone);
  touchRefs(m);
  gc_.AutoGC(&m);

  const int64_t limit = cacheLimit(m.Settings);
  const int64_t rate = maxKbps(m.Settings);
  const auto list = plan(d_.serverTime->Now(), m, cache_.Available());
  DownloadCounters c;
  c.queued = static_cast<int>(list.size());
  c.done = static_cast<int>(listedAssets(m) - list.size());
  publish(c);

  std::string token;
  if (!list.empty()) {
    auto tok = d_.store.DeviceToken();
    if (!tok) {
      d_.log->Warn("download", {{"err", tok.error()}});
      return next;
    }
    token = *tok;
  }

  bool full = false;
  std::optional<int64_t> lowDisk;  // the free bytes found too few
  // A server that lacks many files fails each the same way: the first few are logged, then a count.
  std::map<std::string, int> failures;
  for (const auto& d : list) {
    if (ctx.Cancelled()) return ctx.Err();
    const base::Time now = d_.serverTime->Now();
    const Window w = downloadWindow(m.Settings, zone, now);
    --c.queued;
    if (w.inside || d.urgent) {
      if (!gc_.MakeRoom(d.asset.Size, limit, &m)) {
        ++c.errors;
        full = true;
      } else if (auto free = freeBytes(); free && *free - d.asset.Size < p_.diskReserve) {
        ++c.errors;
        lowDisk = *free;
      } else if (auto st = cache_.Fetch(ctx, *d_.api, token, d.asset.SHA256, d.asset.Size, rate); !st) {
        if (base::Is(st.error(), base::Unauthorized())) return st.error();
        if (ctx.Cancelled()) return ctx.Err();
        if (base::Is(st.error(), std::errc::no_space_on_device)) lowDisk = freeBytes().value_or(0);
        if (++failures[failureKind(st.error(), d.asset.SHA256)] <= kFailuresLogged)
          d_.log->Warn("download", {{"sha256", d.asset.SHA256}, {"err", st.error()}});
        ++c.errors;
      } else {
        d_.wakes->rebuildNow.Poke();
        ++c.done;
      }
    } else {
      ++c.deferred;
      // The window opens on the agent's clock; the wait runs on this machine's.
      next = std::min(next, std::chrono::steady_clock::now() + (w.opensAt - now));
    }
    publish(c);
  }

  for (const auto& [kind, n] : failures) {
    if (n > kFailuresLogged)
      d_.log->Warn("download: more failures like this", {{"err", kind}, {"more", n - kFailuresLogged}});
  }
  d_.status->Set("disk_low", lowDisk ? nlohmann::json(true) : nlohmann::json());
  if (lowDisk) {
    d_.log->Warn("disk space low: files not downloaded", {{"free_bytes", *lowDisk}, {"reserve_bytes", p_.diskReserve}});
    next = std::min(next, std::chrono::steady_clock::now() + p_.lowDiskRetry);
  }
  const int64_t total = cache_.Total();
  d_.status->Set("cache_full", full);
  d_.status->Set("cache_bytes", total);
  if (full)
    d_.log->Warn("cache full: files not downloaded", {{"max_gb", limit / (int64_t{1} << 30)}, {"cache_bytes", total}});
  if (auto st = cache_.SaveIndex(); !st) d_.log->Warn("cache index", {{"err", st.error()}});
  // A pass over a large library copies its references and the cache's index.
  platform::ReleaseFreeMemory();
  return next;
}

base::Status DownloadLoop::Run(const base::Context& ctx) {
  for (;;) {
    auto next = Pass(ctx);
    if (!next) return next.error();
    if (base::Wait(ctx, &d_.wakes->fetchNow, *next) == base::WaitResult::Cancelled) return ctx.Err();
  }
}

void UseDownloads(Agent& a, DownloadPeriods p) {
  a.Loops().downloadLoop = [&a, p](const base::Context& ctx) -> base::Status {
    // The cache is opened when Run starts, before any paired activity.
    if (!a.Cache()) return base::Error("download: no cache");
    DownloadLoop loop(LoopDeps(a), *a.Cache(), p);
    return loop.Run(ctx);
  };
}

}  // namespace agent
