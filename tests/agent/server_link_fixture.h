#pragma once
// An agent with a real state store in a temporary directory, a client pointed at the fake
// management server, short periods, clocks the test moves and a log kept in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/link/server_link.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "state/state.h"
#include "support/helpers.h"

namespace agent_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// base::Clocks that move only when told: the PC clock stands at pc, and every second reading of the
// monotonic clock (the end of a round trip) is later than the first by the next scripted round
// trip. The fake server answers the time from pc too, so offsets come out exact.
struct TestClocks {
  std::mutex mu;
  base::Time pc = base::Now();                 // guarded by mu
  base::SteadyTime steady{};                   // guarded by mu
  std::deque<std::chrono::milliseconds> rtts;  // guarded by mu
  bool inTrip = false;                         // guarded by mu

  void SetRoundTrips(std::deque<std::chrono::milliseconds> r) {
    std::lock_guard lk(mu);
    rtts = std::move(r);
  }
  base::Clocks clocks() {
    return base::Clocks{.pc =
                            [this] {
                              std::lock_guard lk(mu);
                              return pc;
                            },
                        .steady =
                            [this] {
                              std::lock_guard lk(mu);
                              if (inTrip && !rtts.empty()) {
                                steady += rtts.front();
                                rtts.pop_front();
                              }
                              inTrip = !inTrip;
                              return steady;
                            }};
  }
};

class LinkTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"link"};
  fs::path dir = tmp.path();
  TestClocks clocks;  // before the server, which reads it
  fakes::FakeServer server;
  std::unique_ptr<client::Client> cl;
  std::unique_ptr<state::State> store;
  std::unique_ptr<agent::Agent> a;
  agent::LinkPeriods periods;
  std::mutex logMu;
  std::vector<std::string> lines;  // guarded by logMu

  void SetUp() override {
    auto s = state::OpenState(dir.string());
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    cl = std::make_unique<client::Client>(server.URL() + "/", client::Options{2s});
    auto log = std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[this](std::string_view l) {
                                                std::lock_guard lk(logMu);
                                                lines.emplace_back(l);
                                                return true;
                                              }});
    a = agent::Agent::Create({.version = "0.1.2", .state = store.get(), .client = cl.get(), .log = log});
    a->RunPeriods().pairRetry = 20ms;
    a->RunPeriods().retry = 20ms;
    periods.pairing.pollEvery = 20ms;
    periods.manifest.every = 1h;  // passes come from wake-ups only
    periods.manifest.jitter = 0s;
    periods.clock.sampleLimit = 300ms;
    server.SetClock(clocks.clocks().pc);
  }

  void TearDown() override {
    a.reset();
    if (store) (void)store->Close();
  }

  std::optional<std::string> kv(const char* key) {
    auto v = store->Get(key);
    if (!v) return std::nullopt;
    return *v;
  }
  void setKV(const char* key, const std::string& v) { ASSERT_TRUE(store->Set(key, v)); }

  // The loops, built alone with the test's periods and clocks.
  agent::LoopDeps deps() {
    agent::LoopDeps d(*a);
    d.clocks = clocks.clocks();
    return d;
  }
  agent::Pairing pairing() { return agent::Pairing(deps(), periods.pairing); }
  agent::ClockSync clockSync() { return agent::ClockSync(deps(), periods.clock); }
  base::Status refresh() {
    auto c = clockSync();
    return agent::ManifestLoop(deps(), c, periods.manifest).Refresh(base::Context::Background());
  }
  void useServerLink() { agent::UseServerLink(*a, periods, clocks.clocks()); }

  std::vector<std::string> logLines(std::string_view msg) {
    std::lock_guard lk(logMu);
    std::vector<std::string> out;
    std::string needle = "\"msg\":" + base::JSONString(msg);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  bool codeFileExists() { return fs::exists(dir / "pairing-code.txt"); }
};

// Cancels a context when the scope ends, so that a failed assertion never leaves a task waiting
// for a join. Declare it after the task.
struct CancelOnExit {
  base::Context ctx;
  ~CancelOnExit() { ctx.Cancel(); }
};

using testutil::eventually;

}  // namespace agent_test
