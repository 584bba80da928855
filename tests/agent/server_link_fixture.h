#pragma once
// An agent with a real state store in a temporary directory, a client pointed at the fake
// management server, short periods and a log kept in memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/server_link.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "state/state.h"
#include "support/helpers.h"

namespace agent_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LinkTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"link"};
  fs::path dir = tmp.path();
  fakes::FakeServer server;
  std::unique_ptr<client::Client> cl;
  std::unique_ptr<state::State> store;
  std::unique_ptr<agent::Agent> a;
  agent::LinkPeriods periods;
  std::mutex logMu;
  std::vector<std::string> lines;  // guarded by logMu

  void SetUp() override {
    auto s = state::OpenState(dir.string());
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
    cl = std::make_unique<client::Client>(server.URL() + "/", client::Options{2s});
    auto log = std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[this](std::string_view l) {
      std::lock_guard lk(logMu);
      lines.emplace_back(l);
      return true;
    }});
    a = agent::Agent::New("0.1.2", store.get(), cl.get(), log);
    a->periods.pairRetry = 20ms;
    periods.pollEvery = 20ms;
    periods.manifestEvery = 1h;  // passes come from wake-ups only
    periods.manifestJitter = 0s;
    periods.sampleLimit = 300ms;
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
