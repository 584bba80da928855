/*
 * Defers opening the content cache to a hook.
 */
#include "agent/downloads/cache_open.h"

#include "agent/agent.h"

namespace agent {

void UseContentCache(Agent& a, const std::string& dataDir) {
  // The hook owns its path; a must outlive it.
  a.Loops().openCache = [&a, dir = dataDir + "/cache"](const base::Context&) { return a.OpenCache(dir); };
}

}  // namespace agent
