#pragma once
// The local control API's HTTP server on 127.0.0.1: control.json while it serves, the bearer
// token, the seven routes and their order of checks. The content of each route is control.h.
#include <chrono>

#include "base/context.h"
#include "base/error.h"

namespace agent {

class Agent;

// Every limit and delay of the server; tests shorten them.
struct ControlPeriods {
  base::Duration readHeader = std::chrono::seconds(5);  // request line and headers, in all
  base::Duration idle = std::chrono::seconds(5);        // one body read or write without progress
  base::Duration restartDelay = std::chrono::milliseconds(300);
};

// Serves the API until ctx ends; control.json exists exactly while it serves. A failure to listen
// is logged and the agent runs on without the API (the result is then still Ok).
base::Status serveControl(Agent& a, const base::Context& ctx, const ControlPeriods& p = {});

// Plugs serveControl into the agent's activities.
void UseControl(Agent& a, ControlPeriods p = {});

}  // namespace agent
