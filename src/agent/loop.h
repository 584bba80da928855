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
#include <string>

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
class LiveStatus;
class ServerClock;
class ManifestStore;

// The wake queues through which tasks nudge each other; each holds one pending wake-up.
struct Wakes {
  base::WakeQueue syncNow;     // manifest loop: pass now
  base::WakeQueue fetchNow;    // download loop: pass now
  base::WakeQueue updateNow;   // update loop: check now
  base::WakeQueue rebuildNow;  // broadcaster: rebuild the timeline now
  base::WakeQueue planBuilt;   // the broadcaster built a timeline and handed it to the outputs
};

// What a loop is built from: the few parts of the agent that the server link's loops use.
struct LoopDeps {
  // The agent's own parts; the real clocks.
  explicit LoopDeps(Agent& a);

  Store store;                        // the state store's well-known keys
  client::Client* api;                // the management server
  std::shared_ptr<base::Logger> log;  // never null
  base::Clocks clocks;
  std::string version;       // this build's, as the device info names it
  Wakes* wakes;              // the other tasks' wake queues
  LiveStatus* status;        // where the loops report
  ServerClock* serverTime;   // the offset that the clock loop measures
  ManifestStore* manifests;  // where a fetched manifest is stored
};

}  // namespace agent
