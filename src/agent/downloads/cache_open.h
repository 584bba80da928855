#pragma once
// Plugs the content cache into the agent's start: "<data>/cache" is opened when Run begins,
// unless the host has already set Agent::Cache.
#include <string>

namespace agent {

class Agent;

// Sets a.activities.openCache. The opened cache lives as long as a.
void UseContentCache(Agent& a, const std::string& dataDir);

}  // namespace agent
