#pragma once
// The running agent: its identity life cycle (pairing, then the paired activities until the token
// is refused), the wake queues through which tasks nudge each other, and the live status that the
// command channel and the local control API report. The activities themselves live elsewhere,
// one file per loop (see loop.h), and are plugged in through `activities`.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

struct AudioDevice {
  std::string name;
  std::string description;
};

// Every delay of the run loop, shortened by tests.
struct Periods {
  base::Duration pairRetry = std::chrono::seconds(10);
  // After a failed read or deletion of the identity, and after the paired activities ended
  // while the run goes on, so that a persistent fault never spins.
  base::Duration retry = std::chrono::seconds(10);
};

class Agent;
class ManifestStore;
class Updater;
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
  Loop openCache;     // run before anything else; an error ends Run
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

class Agent {
 public:
  // Makes the wake queues and the empty status; nothing starts.
  static std::unique_ptr<Agent> Create(std::string version, state::State* state, client::Client* client,
                                       std::shared_ptr<base::Logger> log);
  ~Agent();

  // Fields set by the service host before Run.
  std::string Version;
  state::State* State = nullptr;
  client::Client* Client = nullptr;
  std::shared_ptr<base::Logger> Log;
  cache::Cache* Cache = nullptr;
  std::string MPV = "mpv";
  std::vector<std::string> MPVArgs;
  std::string Exe;
  std::vector<release::PublicKey> ReleaseKeys;
  // When set, the broadcaster makes each output's player with it instead of an mpv player.
  PlayerFactory NewPlayer;
  // Runs the timeline on the outputs; made by New, started by the broadcaster activity.
  std::shared_ptr<Broadcaster> bc;
  // Stages and installs new builds; set by UseUpdates, shared with the "update" command.
  std::shared_ptr<Updater> updater;

  Activities activities;
  Periods periods;

  // The stored manifest, decoded once per version and shared by every reader.
  std::unique_ptr<ManifestStore> Manifests;

  // Wake queues (one pending wake-up each).
  base::WakeQueue syncNow;     // manifest loop: pass now
  base::WakeQueue fetchNow;    // download loop: pass now
  base::WakeQueue updateNow;   // update loop: check now
  base::WakeQueue rebuildNow;  // broadcaster: rebuild the timeline now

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
  // The paired activities until one meets the refused token or ctx ends.
  base::Status runPaired(const base::Context& ctx);

  // Waits for d; true when the whole duration passed, false once ctx is cancelled.
  bool sleep(const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); }
  void triggerSync() { syncNow.Poke(); }

  // The typed view of State.
  Store store() const { return Store(*State); }

  // The device description sent when pairing.
  nlohmann::ordered_json deviceInfo() const;

  // The corrected clock: PC clock plus the measured offset.
  base::Time Now();
  // The PC clock that Now corrects (the real one unless set; tests move it).
  void SetClocks(base::Clocks clocks);
  Clock clock();
  void setClock(const Clock& c);

  // Live status setters (each takes the status lock for its whole body).
  void setNowPlaying(const std::string& output, const std::string& item, const std::string& mode);
  std::string mode(const std::string& output);
  void noteSilence(const std::string& output);
  // Stores value under key; a null value deletes the key.
  void setStatus(const std::string& key, const nlohmann::json& value);
  void setAudioDevices(std::vector<AudioDevice> devices);
  void setDownloads(const std::map<std::string, int>& counters);
  void setConnected(bool up);
  bool connected();
  void setMutedUntil(base::Time t);
  base::Time mutedUntil();
  bool muted();
  void setManifestOK(base::Time t);
  base::Time manifestOK();
  base::Time startedAt() const { return startedAt_; }
  // A fresh copy of the status, in the heartbeat's key order.
  nlohmann::ordered_json statusSnapshot();

 private:
  Agent() = default;
  base::Time clockNowLocked() const;  // needs mu_
  // Forgets the identity after a refused token, retrying until it is gone or ctx ends.
  void forgetIdentity(const base::Context& ctx);
  // Runs one activity to its end; an error is logged unless ctx ended.
  base::Status runActivity(const char* name, const Loop& loop, const base::Context& ctx);

  struct Live;
  std::mutex mu_;
  std::unique_ptr<Live> live_;  // guarded by mu_
  base::Time startedAt_;
  base::Clocks clocks_;  // guarded by mu_
  base::Context stopping_ = base::Context::Background().WithCancel();
  std::mutex stopMu_;
  StopCause stopCause_ = StopCause::None;  // guarded by stopMu_
};

}  // namespace agent
