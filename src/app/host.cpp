#include "app/host.h"

#include <signal.h>

#include <thread>

#include "agent/agent.h"
#include "agent/channel.h"
#include "agent/server_link.h"
#include "client/client.h"
#include "state/state.h"

namespace app {

struct Program::Running {
  base::Context ctx;
  std::unique_ptr<state::State> store;
  std::unique_ptr<client::Client> client;
  std::unique_ptr<agent::Agent> agent;
  std::thread task;  // ends once Run has returned and the database is closed
};

Program::Program(Options o) : o_(std::move(o)) {}

Program::~Program() { (void)Stop(); }

base::Status Program::Start() {
  auto run = std::make_unique<Running>();
  run->ctx = base::Context::Background().WithCancel();
  auto store = state::OpenState(o_.dataDir);
  if (!store) return store.error();
  run->store = std::move(*store);
  run->client = std::make_unique<client::Client>(o_.server);
  run->agent = agent::Agent::New(o_.version, run->store.get(), run->client.get(), o_.log);
  agent::UseServerLink(*run->agent);
  agent::UseChannel(*run->agent);
  run->agent->MPV = o_.mpv;
  run->agent->MPVArgs = o_.mpvArgs;
  run->agent->Exe = o_.exe;
  if (o_.configure) o_.configure(*run->agent);

  Running* r = run.get();
  run->task = std::thread([r] {
    (void)r->agent->Run(r->ctx);
    (void)r->store->Close();
  });
  std::lock_guard lk(mu_);
  run_ = std::move(run);
  return base::Ok();
}

base::Status Program::Stop() {
  std::unique_ptr<Running> run;
  {
    std::lock_guard lk(mu_);
    run = std::move(run_);
  }
  if (!run) return base::Ok();
  run->ctx.Cancel();
  if (run->task.joinable()) run->task.join();
  return base::Ok();
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
}

}  // namespace app
