/*
 * Keeps one agent run on a thread of its own between Start and Stop. Start fills a Running with
 * store, client and agent, starts the thread on it and then puts it in run_. Stop takes it out
 * under the mutex, cancels, joins and turns the agent's stop cause into an exit status.
 * ServiceDefinition separately describes the service that starts the run role.
 */
#include "app/host.h"

#include <thread>

#include "agent/agent.h"
#include "agent/control/control_server.h"
#include "agent/downloads/download_loop.h"
#include "agent/link/channel.h"
#include "agent/link/server_link.h"
#include "agent/playback/broadcaster.h"
#include "agent/update/update.h"
#include "app/build_config.h"
#include "client/client.h"
#include "release/release.h"
#include "state/state.h"

namespace app {

// The agent holds plain pointers to store and client, so it is declared after them and destroyed
// before them.
struct Program::Running {
  base::Context ctx;
  std::unique_ptr<state::State> store;
  std::unique_ptr<client::Client> client;
  std::unique_ptr<agent::Agent> agent;
  std::thread task;                 // ends once Run has returned and the database is closed
  base::Status ended = base::Ok();  // written by task, read after joining it
};

Program::Program(Options o) : o_(std::move(o)) {}

// Destroying a joinable std::thread ends the process, so a run still held is joined here first.
Program::~Program() { (void)Stop(); }

base::Status Program::Start() {
  auto run = std::make_unique<Running>();
  run->ctx = base::Context::Background().WithCancel();
  auto store = state::OpenState(o_.dataDir);
  if (!store) return store.error();
  run->store = std::move(*store);
  run->client = std::make_unique<client::Client>(o_.server);
  run->agent = agent::Agent::Create({.version = o_.version,
                                     .state = run->store.get(),
                                     .client = run->client.get(),
                                     .log = o_.log,
                                     .mpv = o_.mpv,
                                     .mpvArgs = o_.mpvArgs,
                                     .exe = o_.exe,
                                     .releaseKeys = release::ParseReleaseKeys(o_.releaseKeys)});
  agent::UseServerLink(*run->agent);
  agent::UseChannel(*run->agent);
  agent::UseDownloads(*run->agent);
  agent::UsePlayout(*run->agent);
  agent::UseControl(*run->agent);
  agent::UseUpdates(*run->agent, o_.update);
  if (o_.configure) o_.configure(*run->agent);

  // Moving the unique_ptr into run_, and out again in Stop, leaves the Running where it is, so r
  // stays valid until the join.
  Running* r = run.get();
  std::shared_ptr<base::Logger> log = o_.log ? o_.log : base::Logger::Discard();
  std::function<void()> ended = o_.ended;
  run->task = std::thread([r, log, ended] {
    auto st = r->agent->Run(r->ctx);
    if (auto closed = r->store->Close(); !closed) log->Warn("close the state store", {{"err", closed.error()}});
    // After a cancel, an error from Run is neither logged nor kept, and ended is not called.
    if (r->ctx.Cancelled()) return;  // the host's own stop
    if (!st) {
      log->Error("agent stopped", {{"err", st.error()}});
      r->ended = st;
    }
    // Still on the run's own thread: a Stop called from here could try to join itself, so ended
    // should only signal.
    if (ended) ended();
  });
  std::lock_guard lk(mu_);
  run_ = std::move(run);
  return base::Ok();
}

base::Result<int> Program::Stop() {
  std::unique_ptr<Running> run;
  {
    // The lock covers the move, not the join below, so StopRequested can meanwhile answer from
    // cause_, as main's time limit needs.
    std::lock_guard lk(mu_);
    run = std::move(run_);
    if (run) cause_ = run->agent->StopRequested();
  }
  if (!run) return agent::ExitStatus(StopRequested());
  run->ctx.Cancel();
  if (run->task.joinable()) run->task.join();
  if (!run->ended) return run->ended.error();
  // A request made while the run was ending still counts.
  std::lock_guard lk(mu_);
  cause_ = run->agent->StopRequested();
  return agent::ExitStatus(cause_);
}

agent::StopCause Program::StopRequested() {
  std::lock_guard lk(mu_);
  return run_ ? run_->agent->StopRequested() : cause_;
}

platform::ServiceConfig ServiceDefinition(const std::string& exe, const std::string& data, const std::string& server,
                                          const std::string& mpv, const std::string& mpvArgs) {
  platform::ServiceConfig c;
  c.name = "mirvane-agent";
  c.displayName = "Mirvane Player";
  c.description = std::string("Background music, ads and announcements player (") + kWebDomain + ").";
  c.executable = exe;
  // mpvArgs stays one argument here, spaces included; main splits it later, so "--a --b" becomes
  // two player arguments.
  c.arguments = {"run", "-data", data, "-server", server, "-mpv", mpv, "-mpv-args", mpvArgs};
  c.options = {{"OnFailure", "restart"}, {"OnFailureDelayDuration", "2s"}, {"OnFailureResetPeriod", "600"}};
  return c;
}

}  // namespace app
