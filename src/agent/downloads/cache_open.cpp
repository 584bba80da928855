#include "agent/downloads/cache_open.h"

#include <memory>

#include "agent/agent.h"
#include "cache/cache.h"

namespace agent {

void UseContentCache(Agent& a, const std::string& dataDir) {
  // The closure owns the cache, and the closure lives in the agent's activities.
  auto owned = std::make_shared<std::unique_ptr<cache::Cache>>();
  a.activities.openCache = [&a, owned, dir = dataDir + "/cache"](const base::Context&) -> base::Status {
    if (a.Cache) return base::Ok();
    auto c = cache::Cache::Open(dir);
    if (!c) return c.error();
    *owned = std::move(*c);
    a.Cache = owned->get();
    return base::Ok();
  };
}

}  // namespace agent
