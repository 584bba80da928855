#pragma once
// The running agent: what the host gave it (Setup), its identity life cycle (pairing, then the
// paired activities until the token is refused) and its one way to stop. It owns the parts that
// every task shares: the wake queues, the live status and the corrected clock (live_status.h), the
// content cache, the manifest store and the broadcaster. The activities themselves live elsewhere,
// one file per loop (see loop.h), and are plugged in through Loops().
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/live_status.h"
#include "agent/loop.h"
#include "agent/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "release/release.h"

namespace state {
class State;
}
namespace client {
class Client;
}
namespace cache {
class Cache;
}
namespace player {
class Player;
}

namespace agent {

// Every delay of the run loop, shortened by tests.
struct Periods {
  base::Duration pairRetry = std::chrono::seconds(10);
  // After a failed read or deletion of the identity, and after the paired activities ended
  // while the run goes on, so that a persistent fault never spins.
  base::Duration retry = std::chrono::seconds(10);
  // The longest the walk that confirms the cache's saved index waits for the first plan.
  base::Duration cacheWalkDelay = std::chrono::seconds(5);
};

class Agent;
class ManifestStore;
class Updater;
class PlayLog;
class Broadcaster;

// Why the run was asked to stop. Every cause but a signal asks for a fresh process.
enum class StopCause { None, Signal, Restart, Update, Rollback };
// The status the process ends with after a stop for cause: 3 asks the service manager (or the
// supervisor) to start a fresh process, which is the new build after an update.
int ExitStatus(StopCause cause);
const char* StopCauseText(StopCause cause);

// Makes the player of one output (output ID, whether its kind is "display").
using PlayerFactory = std::function<std::shared_ptr<player::Player>(const std::string& output, bool display)>;

// One activity of the agent, run as a task with a context until the context ends or it fails.
using Loop = std::function<base::Status(const base::Context&)>;

// The activities that Run and runPaired start. Each is replaceable, so subsystems plug in as
// they are built and tests can stand in for them.
struct Activities {
  Loop startPlayers;  // run first: mpv's start is most of the wait for the first sound
  Loop openCache;     // an error ends Run
  Loop loadClock;     // the stored clock offset
  Loop broadcaster;   // rebuild loop; runs for the whole run
  Loop controlAPI;    // local control API; runs for the whole run
  Loop pair;          // one pairing attempt; success means an identity is stored
  Loop manifestLoop;  // paired loops, in start order
  Loop downloadLoop;
  Loop uploadLoop;
  Loop updateLoop;
  Loop channelLoop;      // runs in the run loop's own task
  Loop refreshManifest;  // one manifest fetch now, outside the manifest loop (the "update" command)
};

// What the service host (or a test) gives the agent; fixed before Run.
struct Setup {
  std::string version{};
  state::State* state = nullptr;
  client::Client* client = nullptr;
  std::shared_ptr<base::Logger> log{};  // none: nothing is logged
  // None: "<data>/cache" is opened, and owned by the agent, when Run begins.
  cache::Cache* cache = nullptr;
  std::string mpv = "mpv";
  std::vector<std::string> mpvArgs{};
  std::string exe{};  // the running executable, which an update replaces
  std::vector<release::PublicKey> releaseKeys{};
  // When set, the broadcaster makes each output's player with it instead of an mpv player.
  PlayerFactory newPlayer{};
};

class Agent {
 public:
  // Makes the wake queues and the empty status; nothing starts.
  static std::unique_ptr<Agent> Create(Setup setup);
  ~Agent();

  const Setup& Given() const { return setup_; }
  // The setup may change until Run starts (tests put in their players, caches and keys).
  Setup& Given() { return setup_; }
  const std::string& Version() const { return setup_.version; }
  state::State* State() const { return setup_.state; }
  client::Client* Client() const { return setup_.client; }
  const std::shared_ptr<base::Logger>& Log() const { return setup_.log; }
  // The content cache; null until Run opened it, unless the setup gave one.
  cache::Cache* Cache() const { return setup_.cache; }
  // The typed view of State.
  agent::Store Store() const { return agent::Store(*setup_.state); }

  // Runs the timeline on the outputs; made by Create, started by the broadcaster activity.
  Broadcaster& Outputs() { return *bc_; }
  // The stored manifest, decoded once per version and shared by every reader.
  ManifestStore& Manifests() { return *manifests_; }
  // Where the outputs record their plays.
  PlayLog& Plays() { return *plays_; }
  // Stages and installs new builds; set by UseUpdates, shared with the "update" command.
  Updater* Updates() const { return updater_.get(); }
  void SetUpdater(std::shared_ptr<Updater> u) { updater_ = std::move(u); }

  // The activities that Run starts; subsystems and tests plug theirs in before Run.
  Activities& Loops() { return activities_; }
  Periods& RunPeriods() { return periods_; }
  Wakes& Wake() { return wakes_; }
  LiveStatus& Status() { return status_; }
  ServerClock& ServerTime() { return clock_; }
  // The corrected clock: PC clock plus the measured offset.
  base::Time Now() const { return clock_.Now(); }

  // The whole life under the service host. Returns an error only when the cache cannot be
  // opened; otherwise runs until ctx is cancelled or a stop is requested. Returns after every
  // task it started ended. An activity that ends with an error is logged under its name.
  base::Status Run(const base::Context& ctx);

  // Asks the run to end; the first request's cause is kept. Stopping() is cancelled, and with it
  // Run's context: every loop ends at its next wait, the outputs record what was on air, and Run
  // returns once all its tasks ended. The host then closes the store and ends the process with
  // ExitStatus(cause). Any thread; never blocks.
  void RequestStop(StopCause cause);
  StopCause StopRequested();
  // Cancelled by RequestStop. Run's tasks run under a child of it; so may a test's loops.
  const base::Context& Stopping() const { return stopping_; }

  // Opens "dir" as the content cache, owned by the agent, unless the setup gave one.
  base::Status OpenCache(const std::string& dir);

  // The device description sent when pairing.
  nlohmann::ordered_json DeviceInfo() const;

 private:
  explicit Agent(Setup setup);
  // The paired activities until one meets the refused token or ctx ends.
  base::Status runPaired(const base::Context& ctx);
  // Forgets the identity after a refused token, retrying until it is gone or ctx ends.
  void forgetIdentity(const base::Context& ctx);
  // Walks the cache when its index came from the saved one, and rebuilds if the walk found otherwise.
  void confirmCacheIndex(const base::Context& ctx);
  // Runs one activity to its end; an error is logged unless ctx ended.
  base::Status runActivity(const char* name, const Loop& loop, const base::Context& ctx);

  Setup setup_;
  std::unique_ptr<cache::Cache> ownCache_;  // when the setup gave none
  ServerClock clock_;
  LiveStatus status_;
  Wakes wakes_;
  Periods periods_;
  Activities activities_;
  std::unique_ptr<ManifestStore> manifests_;
  std::unique_ptr<PlayLog> plays_;
  std::shared_ptr<Broadcaster> bc_;
  std::shared_ptr<Updater> updater_;
  base::Context stopping_ = base::Context::Background().WithCancel();
  std::mutex stopMu_;
  StopCause stopCause_ = StopCause::None;  // guarded by stopMu_
};

}  // namespace agent
