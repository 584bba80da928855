/*
 * Fills a loop's dependencies from an Agent; several are pointers into it, so the agent must
 * outlive them.
 */
#include "agent/loop.h"

#include "agent/agent.h"

namespace agent {

LoopDeps::LoopDeps(Agent& a)
    : store(a.Store()),
      api(a.Client()),
      log(a.Log()),
      version(a.Version()),
      wakes(&a.Wake()),
      status(&a.Status()),
      serverTime(&a.ServerTime()),
      manifests(&a.Manifests()) {}

}  // namespace agent
