/*
 * Builds the pairing, clock and manifest objects from one set of dependencies and hands them to
 * the agent as activity callbacks that share their ownership.
 */
#include "agent/link/server_link.h"

#include <memory>

#include "agent/agent.h"
#include "client/client.h"

namespace agent {

void UseServerLink(Agent& a, LinkPeriods p, base::Clocks clocks) {
  LoopDeps d(a);
  // Must come before the loops are built, since they take copies of d.
  d.clocks = std::move(clocks);
  auto pairing = std::make_shared<Pairing>(d, p.pairing);
  auto clock = std::make_shared<ClockSync>(d, p.clock);
  auto manifest = std::make_shared<ManifestLoop>(d, *clock, p.manifest);
  a.Loops().pair = [pairing](const base::Context& ctx) { return pairing->Run(ctx); };
  a.Loops().loadClock = [clock](const base::Context&) { return clock->load(); };
  // ManifestLoop holds the clock by reference, so the callback captures clock as well to keep it
  // alive.
  a.Loops().manifestLoop = [clock, manifest](const base::Context& ctx) { return manifest->Run(ctx); };
  a.Loops().refreshManifest = [manifest](const base::Context& ctx) { return manifest->Refresh(ctx); };
}

std::vector<std::string> endpoints(Agent& a) {
  auto stored = a.Store().EndpointsJSON();
  return client::Endpoints(a.Client()->BaseURL(), stored ? *stored : "");
}

}  // namespace agent
