#pragma once
// The service host: builds the agent on Start, runs it as a task, and on Stop cancels it and
// waits until the run has ended and the database is closed.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/update.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/service.h"

namespace agent {
class Agent;
}

namespace app {

class Program {
 public:
  struct Options {
    std::string dataDir;
    std::string server;
    std::string exe;
    std::string mpv;
    std::vector<std::string> mpvArgs;
    std::string version;
    // Key-list texts of the release keys, joined with ",".
    std::vector<std::string> releaseKeys;
    agent::UpdatePeriods update;
    std::shared_ptr<base::Logger> log;
    // Called with the agent after it is built and before Run starts (tests plug in stand-ins).
    std::function<void(agent::Agent&)> configure;
    // Called from the run's task when the run ended by itself, with an error (logged already);
    // the process should then stop and end with a failure status, so its supervisor restarts it.
    std::function<void()> failed;
  };

  explicit Program(Options o);
  ~Program();

  // Opens the store and starts the agent's run; returns at once. Fails only when the store
  // cannot be opened.
  base::Status Start();
  // Cancels the run and waits until it has ended and the database is closed. The error is the
  // one the run ended with by itself, if it did.
  base::Status Stop();

 private:
  struct Running;
  Options o_;
  std::mutex mu_;
  std::unique_ptr<Running> run_;  // guarded by mu_
};

// Blocks until SIGINT or SIGTERM arrives. The signals must have been blocked in every thread
// (BlockStopSignals before starting any).
void WaitForStopSignal();
void BlockStopSignals();
// Sends this process the stop signal, as a service manager would.
void RequestStop();

// The agent's service as main and the setup wizard register it: `exe run -data <data> -server
// <server> -mpv <mpv> -mpv-args <mpvArgs>`, restarted 2 s after a failure.
platform::ServiceConfig ServiceDefinition(const std::string& exe, const std::string& data, const std::string& server,
                                          const std::string& mpv, const std::string& mpvArgs);

}  // namespace app
