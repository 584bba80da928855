// Self-update of mirvane-agent.exe under wine64, against the fake management server: the
// supervisor (`watch`) runs the test build installed in a temporary folder, and the server offers
// builds signed for "windows-amd64" with a key the test makes (test builds trust the keys in
// MIRVANE_TEST_RELEASE_KEYS). The agent downloads the next build, swaps it in while it runs and
// ends with status 3; the supervisor starts the new build, whose trial is confirmed. Then a build
// that crashes at every start is offered: its fourth start puts the confirmed build back. Last,
// the supervisor is killed and takes its agent with it. A Linux program, run by
// scripts/wine-tests.sh with the Windows build's directory in MIRVANE_WINDOWS_BUILD_DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto.h"
#include "e2e/agent_process.h"
#include "fakes/fake_server.h"
#include "fakes/fake_ws.h"
#include "release/release.h"
#include "state/state.h"
#include "support/helpers.h"

// Named, since the unity build puts this file beside wine_e2e_test.cpp.
namespace wine_update {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

using e2e::waitFor;

const char* kToken = "device-token-1";

std::string bytesOf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

std::string b64(const release::PublicKey& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// Wine's drive Z: is the root.
std::string windowsPath(const fs::path& p) { return "Z:" + p.string(); }

json updateState(const fs::path& data) {
  auto j = json::parse(bytesOf(data / "update.json"), nullptr, false);
  return j.is_object() ? j : json::object();
}

// Processes whose command line names dir (Wine shows a program's Windows command line).
int processesIn(const fs::path& dir, const std::string& word) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = bytesOf(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(dir.filename().string()) != std::string::npos && cmd.find(" " + word + " ") != std::string::npos) ++n;
  }
  return n;
}

TEST(WineUpdateE2E, TheWindowsAgentUpdatesItselfAndRollsBackABadBuild) {
  const char* build = std::getenv("MIRVANE_WINDOWS_BUILD_DIR");
  if (!build || !*build) GTEST_SKIP() << "MIRVANE_WINDOWS_BUILD_DIR names no Windows build";
  const fs::path builds = fs::absolute(build) / "tests/app";
  testutil::TempDir tmp{"wine-update"};
  const fs::path root = tmp.path();
  const fs::path installed = root / "Mirvane Player" / "mirvane-agent.exe";
  const fs::path data = root / "data";
  fs::create_directories(installed.parent_path());
  fs::copy_file(builds / "mirvane-agent-test.exe", installed);
  const std::string first = bytesOf(installed);
  const std::string next = bytesOf(builds / "mirvane-agent-next.exe");
  const std::string crash = bytesOf(builds / "mirvane-agent-crash.exe");
  ASSERT_FALSE(first.empty() || next.empty() || crash.empty());

  fakes::FakeServer server;
  fakes::FakeWSServer ws;
  {
    auto st = state::OpenState(data.string());
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->Set("device_token", kToken));
    ASSERT_TRUE((*st)->Set("player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"));
    ASSERT_TRUE((*st)->Set("endpoints", json::array({ws.URL()}).dump()));
    ASSERT_TRUE((*st)->Close());
  }
  server.SetToken(kToken);
  release::KeyPair key = *release::GenerateKey();
  ::setenv("MIRVANE_TEST_RELEASE_KEYS", b64(key.publicKey).c_str(), 1);
  std::string served;  // guarded by the handler's order: set before each offer
  std::mutex servedMu;
  server.Handle("GET", "/builds/agent", [&](const fakes::RecordedRequest&) {
    std::lock_guard lk(servedMu);
    return fakes::Reply::Bytes(served);
  });
  int offers = 0;
  auto offer = [&](const std::string& version, const std::string& bytes) {
    {
      std::lock_guard lk(servedMu);
      served = bytes;
    }
    const std::string sha = base::Sha256Hex(bytes);
    json file = {{"url", server.URL() + "/builds/agent"},
                 {"sha256", sha},
                 {"size", bytes.size()},
                 {"sig", *release::Sign(key.privateKey, version, "windows-amd64", sha)}};
    json m = {{"timezone", "UTC"},
              {"settings", json::object()},
              {"agent", {{"version", version}, {"files", {{"windows-amd64", file}}}}}};
    server.SetManifest(m.dump(), "\"u" + std::to_string(++offers) + "\"");
  };
  // Each agent's channel is read until the test has a manifest notice sent.
  std::atomic<int> announce = 0;
  struct Release {
    std::atomic<int>& flag;
    ~Release() { flag = 100; }
  } letGo{announce};
  ws.OnConnect([&](fakes::WSPeer& p) {
    const int seen = announce;
    while (announce == seen) {
      if (p.WaitReadable(20ms) && !p.Read()) return;
    }
    p.Send(R"({"t":"manifest"})");
  });

  offer("9.9.9", next);
  e2e::AgentProcess supervisor;
  ASSERT_TRUE(supervisor.spawn(data, {"wine64", installed.string(), "watch", "-data", windowsPath(data), "-server",
                                      server.URL(), "-mpv", windowsPath(root / "no-mpv.exe")}));
  auto said = [&] {
    return "\nthe supervisor's output:\n" + bytesOf(data / "stdout") + "\nlog:\n" + bytesOf(data / "agent.log");
  };

  // Downloaded, checked, swapped in while it ran, restarted by the supervisor and confirmed.
  ASSERT_TRUE(waitFor([&] { return updateState(data).value("state", "") == "done"; }, 60s)) << said();
  EXPECT_EQ(updateState(data).value("to", ""), "9.9.9");
  EXPECT_EQ(bytesOf(installed), next);
  EXPECT_EQ(server.Count("GET", "/builds/agent"), 1u);
  EXPECT_NE(bytesOf(data / "stdout").find("mirvane-agent exited (code 3, exit status 3), starting again in 100ms"),
            std::string::npos)
      << said();
  // The confirmation deletes what was set aside, but the supervisor still runs from the first
  // build's file, which Windows does not let go: that build alone may stay beside the program.
  auto others = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(installed.parent_path())) {
      if (e.path() != installed && bytesOf(e.path()) != first) out.push_back(e.path().filename().string());
    }
    return out;
  };
  EXPECT_TRUE(waitFor([&] { return others().empty(); }, 10s)) << testing::PrintToString(others());

  // A build that crashes right after its start-up check: the fourth start puts 9.9.9 back.
  offer("9.9.10", crash);
  announce = 1;
  ASSERT_TRUE(waitFor([&] { return updateState(data).value("state", "") == "rolled_back"; }, 60s)) << said();
  json st = updateState(data);
  EXPECT_EQ(st.value("to", ""), "9.9.10");
  EXPECT_EQ(st.value("reason", ""), "crashed 3 times");
  EXPECT_TRUE(st["bad"].contains("9.9.10"));
  EXPECT_EQ(bytesOf(installed), next);
  EXPECT_EQ(bytesOf(installed.string() + ".bad-9.9.10"), crash);
  // The restored build runs again and leaves the bad version be.
  ASSERT_TRUE(waitFor([&] { return processesIn(root, "run") == 1; }, 30s)) << said();
  EXPECT_EQ(server.Count("GET", "/builds/agent"), 2u);

  // The supervisor killed outright: its job object ends the agent too.
  ::kill(supervisor.pid(), SIGKILL);
  EXPECT_GE(supervisor.WaitExit(30s), 0);
  EXPECT_TRUE(waitFor([&] { return processesIn(root, "run") == 0; }, 30s)) << said();
}

}  // namespace wine_update
