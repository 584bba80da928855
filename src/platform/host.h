#pragma once
// The machine the agent runs on.
#include <string>

namespace platform {

// The machine's name on the network; empty when the system cannot tell.
std::string HostName();

}  // namespace platform
