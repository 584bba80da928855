#pragma once
// Cache collection: the only way files leave the cache. A file is an orphan when neither the
// manifest nor the stored emergency pool lists it; orphans go once unreferenced for a week (the
// daily sweep), oldest reference first when a download needs room, or all at once on request.
//
// Any thread: the download loop and the remote "gc" command may collect at the same time. The
// cache's index decides which of two removals of one file counts, and the state store serialises
// its statements, so the counts stay true and nothing listed is ever removed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace cache {
class Cache;
}
namespace protocol {
struct Manifest;
}
namespace state {
class State;
}

namespace agent {

struct GCPeriods {
  base::Duration orphanAge = std::chrono::hours(24 * 7);  // unreferenced this long: removed by the sweep
  base::Duration partAge = std::chrono::hours(24 * 7);    // ".part" files not written for this long
  base::Duration sweepEvery = std::chrono::hours(24);     // the daily sweep, at most this often
};

struct GCResult {
  int removed = 0;
  int64_t freed = 0;  // bytes
};

class CacheGC {
 public:
  // The PC clock gives reference ages, "gc_at" and the sweep's rhythm.
  CacheGC(cache::Cache& c, state::State& st, std::shared_ptr<base::Logger> log, GCPeriods p = {},
          base::Clocks clocks = {});

  // Removes the orphans of m (null: no manifest, so only the stored pool is kept) unreferenced for
  // age or longer (age 0: every orphan), and further ones, oldest reference first, until needed
  // bytes are freed; then the stale ".part" files and the references of files that are gone.
  GCResult GC(base::Duration age, int64_t needed, const protocol::Manifest* m);
  // The daily sweep: GC(orphanAge, 0, m) unless "gc_at" says it ran less than sweepEvery ago.
  void AutoGC(const protocol::Manifest* m);
  // Whether a file of size bytes fits under limit, after removing orphans if it does not.
  bool MakeRoom(int64_t size, int64_t limit, const protocol::Manifest* m);

 private:
  base::Time now() const { return clocks_.Now(); }

  cache::Cache& cache_;
  state::State& state_;
  std::shared_ptr<base::Logger> log_;
  GCPeriods p_;
  base::Clocks clocks_;
};

}  // namespace agent
