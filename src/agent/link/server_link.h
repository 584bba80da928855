#pragma once
// The server link wired into the agent: pairing, the clock sync and the manifest loop, each in
// its own file, built here with the agent's dependencies.
#include <string>
#include <vector>

#include "agent/link/clock_sync.h"
#include "agent/link/manifest_loop.h"
#include "agent/link/pairing.h"
#include "agent/loop.h"

namespace agent {

// Every period of the server link, per loop; tests shorten them.
struct LinkPeriods {
  Pairing::Periods pairing;
  ClockSync::Periods clock;
  ManifestLoop::Periods manifest;
};

// Builds the loops with a's store, client and log and sets its pair, loadClock and
// manifestLoop activities. The loops live as long as a's activities.
void UseServerLink(Agent& a, LinkPeriods p = {}, base::Clocks clocks = {});

// The command channel's URLs: the stored "endpoints" list, or the one derived from the base URL
// (also when the store cannot be read).
std::vector<std::string> endpoints(Agent& a);

}  // namespace agent
