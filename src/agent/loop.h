#pragma once
// The shape of the agent's loops. Each loop lives in its own file as a small object:
//
//   - built from LoopDeps (what it reads and who it tells) and its own Periods struct, both
//     passed in, so a test builds the loop alone with short periods and its own clocks;
//   - `run(ctx)` does one pass after another and ends with one wait on its wake queue (see
//     base::WaitFor), returning the context's error once ctx ends, or unauthorized when the
//     server refused the token (the agent then pairs again);
//   - decisions are pure functions with the time passed in, tested case by case.
//
// UseServerLink (server_link.h) builds the loops of the server link and plugs them into the
// agent's activities.
#include <chrono>
#include <functional>
#include <memory>

#include "agent/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace client {
class Client;
}

namespace agent {

class Agent;

// What a loop is built from.
struct LoopDeps {
  // The agent's own: its store, client and log; the real clocks.
  explicit LoopDeps(Agent& a);

  Agent* agent;                       // the live status and the wake queues of the other tasks
  Store store;                        // the state store's well-known keys
  client::Client* api;                // the management server
  std::shared_ptr<base::Logger> log;  // never null
  base::Clocks clocks;
};

}  // namespace agent
