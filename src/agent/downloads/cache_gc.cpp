#include "agent/downloads/cache_gc.h"

#include <algorithm>
#include <string>
#include <vector>

#include "agent/downloads/download_plan.h"
#include "agent/store.h"
#include "cache/cache.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

namespace {

struct Orphan {
  std::string sha;
  int64_t size = 0;
  base::Time at;  // last reference
};

}  // namespace

CacheGC::CacheGC(cache::Cache& c, state::State& st, std::shared_ptr<base::Logger> log, GCPeriods p, base::Clocks clocks)
    : cache_(c), state_(st), log_(log ? std::move(log) : base::Logger::Discard()), p_(p), clocks_(std::move(clocks)) {}

GCResult CacheGC::GC(base::Duration age, int64_t needed, const protocol::Manifest* m) {
  // An unreadable pool keeps nothing extra, as a missing one would.
  auto pool = Store(state_).Emergency();
  const auto kept = keep(m, pool ? *pool : std::vector<EmergencyEntry>{});
  const auto refs = state_.Refs();
  const base::Time t = now();
  std::vector<Orphan> orphans;
  for (auto& [sha, size] : cache_.Files()) {
    if (kept.contains(sha)) continue;
    auto r = refs.find(sha);
    // Never referenced: as recent as can be, so the last to go when room is needed.
    orphans.push_back(Orphan{sha, size, r == refs.end() ? t : r->second});
  }
  std::sort(orphans.begin(), orphans.end(), [](const Orphan& a, const Orphan& b) { return a.at < b.at; });

  GCResult res;
  for (const auto& o : orphans) {
    if (!(age.count() <= 0 || t - o.at >= age) && res.freed >= needed) continue;
    int64_t size = -1;
    if (auto st = cache_.Remove(o.sha, &size); !st) {
      log_->Warn("cache remove", {{"sha256", o.sha}, {"err", st.error()}});
      continue;
    }
    if (size < 0) continue;  // another collection removed it first
    ++res.removed;
    res.freed += size;
  }
  cache_.RemoveStaleParts(p_.partAge);
  const auto files = cache_.Files();
  state_.ForgetRefs(files);
  return res;
}

void CacheGC::AutoGC(const protocol::Manifest* m) {
  const base::Time t = now();
  auto last = Store(state_).GCAt();
  // A time ahead of the clock (the PC clock was set back) does not hold the sweep off.
  if (last && last->has_value() && **last <= t && t - **last < p_.sweepEvery) return;
  auto res = GC(p_.orphanAge, 0, m);
  if (res.removed > 0) log_->Info("cache gc", {{"removed", res.removed}, {"freed_mb", res.freed >> 20}});
  if (auto st = Store(state_).SetGCAt(t); !st) {
    log_->Warn("store gc time", {{"err", st.error()}});
  }
}

bool CacheGC::MakeRoom(int64_t size, int64_t limit, const protocol::Manifest* m) {
  size = std::max<int64_t>(size, 0);
  // In wide arithmetic: a limit near either end of the range must not wrap the comparison.
  auto over = [&] { return static_cast<__int128>(size) + cache_.Total() - limit; };
  __int128 excess = over();
  if (excess < 1) return true;
  GC(p_.orphanAge, static_cast<int64_t>(std::min<__int128>(excess, INT64_MAX)), m);
  return over() <= 0;
}

}  // namespace agent
