#pragma once
// The service host: builds the agent on Start, runs it as a task, and on Stop cancels it and
// waits until the run has ended and the database is closed.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/update/update.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/service.h"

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
    // Called from the run's task when the run ended by itself: at the agent's own stop request,
    // or with an error (logged already). The process should then call Stop and end with the
    // status it gives, so that its supervisor starts it again.
    std::function<void()> ended;
  };

  explicit Program(Options o);
  ~Program();

  // Opens the store and starts the agent's run; returns at once. Fails only when the store
  // cannot be opened.
  base::Status Start();
  // Cancels the run and waits until it has ended and the database is closed. Gives the exit
  // status that the stop asks for (3 after a restart, an update or a rollback the agent asked
  // for; 0 otherwise), or the error the run ended with by itself.
  base::Result<int> Stop();
  // What the agent asked to stop for, so far.
  agent::StopCause StopRequested();

 private:
  struct Running;
  Options o_;
  std::mutex mu_;
  std::unique_ptr<Running> run_;                     // guarded by mu_
  agent::StopCause cause_ = agent::StopCause::None;  // guarded by mu_; kept once the run is gone
};

// The agent's service as main and the setup wizard register it: `exe run -data <data> -server
// <server> -mpv <mpv> -mpv-args <mpvArgs>`, restarted 2 s after a failure.
platform::ServiceConfig ServiceDefinition(const std::string& exe, const std::string& data, const std::string& server,
                                          const std::string& mpv, const std::string& mpvArgs);

}  // namespace app
