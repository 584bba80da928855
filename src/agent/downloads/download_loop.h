#pragma once
// The download loop: one of the paired activities. Every 10 minutes, when woken through the
// agent's fetchNow (a new manifest) or when the download window opens, it marks the manifest's
// files as referenced, lets the daily cache sweep run, and fetches the missing files one at a
// time in plan order: urgent ones at any hour, the rest inside the download window, each only if
// it fits under the cache's size limit. Every stored file pokes the broadcaster's rebuild.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "agent/downloads/cache_gc.h"
#include "agent/loop.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace cache {
class Cache;
}
namespace protocol {
struct Manifest;
}

namespace agent {

class Agent;

// Free bytes on the filesystem of dir; an error when that cannot be known.
using FreeSpaceFn = std::function<base::Result<int64_t>(const std::string& dir)>;

struct DownloadPeriods {
  base::Duration every = std::chrono::minutes(10);  // between passes
  // After a pass that left files for want of disk space: soon, so that a freed disk is used.
  base::Duration lowDiskRetry = std::chrono::minutes(1);
  // Free space that downloads leave on the data filesystem, for the database, the play log and
  // the log file, which must go on being written.
  int64_t diskReserve = int64_t(256) << 20;
  FreeSpaceFn freeSpace;  // none: the filesystem's own answer
  GCPeriods gc;
};

// The status counters of a pass.
struct DownloadCounters {
  int queued = 0;    // files of this pass not yet tried
  int done = 0;      // listed files present
  int errors = 0;    // files of this pass that failed or did not fit
  int deferred = 0;  // files of this pass left for the download window
  std::map<std::string, int> Map() const {
    return {{"queued", queued}, {"done", done}, {"errors", errors}, {"deferred", deferred}};
  }
};

class DownloadLoop {
 public:
  // Fetches into cache (which must be open). The plan and the download window read the corrected
  // clock; reference times and the sweep's rhythm the PC clock (d.clocks).
  DownloadLoop(LoopDeps d, cache::Cache& cache, DownloadPeriods p = {});

  // Passes until ctx ends (its error) or the server refuses the token (unauthorized).
  base::Status Run(const base::Context& ctx);
  // One pass; the steady-clock time of the next one, unless ctx ended or the token was refused.
  base::Result<base::SteadyTime> Pass(const base::Context& ctx);

  CacheGC& GC() { return gc_; }

 private:
  void touchRefs(const protocol::Manifest& m);
  void publish(const DownloadCounters& c);
  base::Result<int64_t> freeBytes() const;

  LoopDeps d_;
  cache::Cache& cache_;
  DownloadPeriods p_;
  CacheGC gc_;
};

// Sets the agent's downloadLoop activity.
void UseDownloads(Agent& a, DownloadPeriods p = {});

}  // namespace agent
