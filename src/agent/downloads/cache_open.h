#pragma once
// Plugs the content cache into the agent's start: "<data>/cache" is opened when Run begins,
// unless the setup gave a cache.
#include <string>

namespace agent {

class Agent;

// Sets a.Loops().openCache. The opened cache is owned by a.
void UseContentCache(Agent& a, const std::string& dataDir);

}  // namespace agent
