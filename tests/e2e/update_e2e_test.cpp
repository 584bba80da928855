// Self-update with real processes and files: a temporary directory stands in for the
// installation, the test build of the agent is copied there and started, and the fake server
// offers a second build signed with a key the test makes (the test builds trust the keys in
// MIRVANE_TEST_RELEASE_KEYS besides their built-in ones).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "agent/update/update_state.h"
#include "base/crypto.h"
#include "fakes/fake_server.h"
#include "fakes/fake_ws.h"
#include "platform/process.h"
#include "release/release.h"
#include "state/state.h"
#include "support/helpers.h"
#include "support/version_of.h"

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

const char* kToken = "device-token-1";
const char* kNext = "9.9.9";

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string b64(const release::PublicKey& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

using testutil::versionOf;

class UpdateE2E : public ::testing::Test {
 protected:
  testutil::TempDir root{"update-e2e"};
  fs::path installed = fs::path(root.path()) / "opt" / "mirvane-agent";
  fs::path data = fs::path(root.path()) / "data";
  fakes::FakeServer server;
  std::atomic<bool> announce{false};  // read by the channel's script until ws has gone
  fakes::FakeWSServer ws;
  release::KeyPair key = *release::GenerateKey();
  release::KeyPair stranger = *release::GenerateKey();
  std::string served;       // the bytes of /builds/next
  std::string servedOther;  // the bytes of /builds/other
  pid_t pid = -1;
  int offers = 0;

  void SetUp() override {
    fs::create_directories(installed.parent_path());
    fs::copy_file(MIRVANE_TEST_EXE, installed);
    auto st = state::OpenState(data.string());
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->Set("device_token", kToken));
    ASSERT_TRUE((*st)->Set("player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"));
    ASSERT_TRUE((*st)->Set("endpoints", json::array({ws.URL()}).dump()));
    ASSERT_TRUE((*st)->Close());
    server.SetToken(kToken);
    server.Handle("GET", "/builds/next", [this](const fakes::RecordedRequest&) { return fakes::Reply::Bytes(served); });
    server.Handle("GET", "/builds/other",
                  [this](const fakes::RecordedRequest&) { return fakes::Reply::Bytes(servedOther); });
    ::setenv("MIRVANE_TEST_RELEASE_KEYS", b64(key.publicKey).c_str(), 1);
  }
  void TearDown() override { stop(); }

  json file(const std::string& bytes, const release::KeyPair& signer, const std::string& version = kNext,
            const std::string& at = "/builds/next") {
    std::string sha = base::Sha256Hex(bytes);
    return {{"url", server.URL() + at},
            {"sha256", sha},
            {"size", bytes.size()},
            {"sig", *release::Sign(signer.privateKey, version, "linux-amd64", sha)}};
  }
  void offer(const json& files, const std::string& version = kNext) {
    json m = {{"timezone", "UTC"}, {"settings", json::object()}, {"agent", {{"version", version}, {"files", files}}}};
    // A new tag each time: an agent holding the earlier manifest is answered 304 otherwise.
    server.SetManifest(m.dump(), "\"u" + std::to_string(++offers) + "\"");
  }

  void start(const char* word) {
    std::vector<std::string> args = {
        installed.string(), word,         "-data", data.string(),
        "-server",          server.URL(), "-mpv",  (fs::path(root.path()) / "no-mpv").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = root / "output";
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Ends the process as a service manager would; its exit status.
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    pid = -1;
    return st;
  }
  agent::UpdateState state() { return agent::loadUpdate(data.string()); }
  std::string log() { return slurp(data / "agent.log"); }
  std::string output() { return slurp(root / "output"); }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(installed.parent_path())) {
      if (e.path() != installed) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Agents started from the installation (by their data directory on the command line).
  int agentsRunning() {
    int n = 0;
    for (auto& e : fs::directory_iterator("/proc")) {
      std::string cmd = slurp(e.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(" run -data " + data.string() + " ") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST_F(UpdateE2E, UpdatesAndConfirmsUnderTheSupervisor) {
  served = slurp(MIRVANE_NEXT_EXE);
  offer({{"linux-amd64", file(served, key)}});
  start("watch");
  ASSERT_TRUE(testutil::eventually([&] { return state().phase == agent::UpdatePhase::Done; }, 60s))
      << log() << output();
  auto st = state();
  EXPECT_EQ(st.from, MIRVANE_OLD_VERSION);
  EXPECT_EQ(st.to, kNext);
  EXPECT_EQ(versionOf(installed), kNext);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_NE(output().find("mirvane-agent exited (code 3, exit status 3), starting again in 100ms"), std::string::npos)
      << output();
  EXPECT_NE(log().find("\"update confirmed\""), std::string::npos);
  // The staged build went once the new build found itself offered.
  EXPECT_TRUE(testutil::eventually([&] { return !fs::exists(data / "updates"); }));
  EXPECT_EQ(server.Count("GET", "/builds/next"), 1u);
  stop();
  EXPECT_TRUE(testutil::eventually([&] { return agentsRunning() == 0; }));
}

TEST_F(UpdateE2E, ABuildThatKeepsCrashingIsRolledBackAtItsFourthStart) {
  served = slurp(MIRVANE_CRASH_EXE);
  offer({{"linux-amd64", file(served, key)}});
  std::string before = slurp(installed);
  // Each agent's channel is only read until the test has a manifest notice sent.
  ws.OnConnect([this](fakes::WSPeer& p) {
    while (!announce) {
      if (p.WaitReadable(20ms) && !p.Read()) return;
    }
    p.Send(R"({"t":"manifest"})");
  });
  start("watch");
  ASSERT_TRUE(testutil::eventually([&] { return state().phase == agent::UpdatePhase::RolledBack; }, 60s))
      << log() << output();
  auto st = state();
  EXPECT_EQ(st.reason, "crashed 3 times");
  EXPECT_TRUE(st.bad.contains(kNext));
  EXPECT_TRUE(testutil::eventually([&] { return versionOf(installed) == MIRVANE_OLD_VERSION; }));
  EXPECT_EQ(slurp(installed), before);
  EXPECT_TRUE(fs::exists(installed.string() + ".bad-9.9.9"));
  // The restored build fetches the manifest that still offers the bad version and leaves it be
  // (the first fetch was the old build's; the crashing build never got that far).
  ASSERT_TRUE(testutil::eventually([&] { return server.Count("GET", "/agent/manifest") >= 2; }, 30s)) << log();
  // Then another version, one that fails its hash, announced on the channel. Each fetched
  // manifest wakes the update loop, so the rolled-back version had its pass before this one's:
  // once the other build is fetched and refused, nothing may have been fetched for the first.
  const std::string claimed = "another build";
  servedOther = claimed + "x";
  offer({{"linux-amd64", file(claimed, key, "9.9.8", "/builds/other")}}, "9.9.8");
  announce = true;
  std::string refused = "\"build\":\"9.9.8\",\"err\":\"downloaded build does not match its hash\"";
  ASSERT_TRUE(testutil::eventually([&] { return log().find(refused) != std::string::npos; }, 30s)) << log();
  EXPECT_GE(server.Count("GET", "/builds/other"), 1u);
  EXPECT_EQ(server.Count("GET", "/builds/next"), 1u);
  EXPECT_EQ(state().phase, agent::UpdatePhase::RolledBack);
  EXPECT_EQ(versionOf(installed), MIRVANE_OLD_VERSION);
}

TEST_F(UpdateE2E, RefusedReleasesInstallNothing) {
  std::string good = slurp(MIRVANE_NEXT_EXE);
  struct Case {
    const char* name;
    std::function<json()> files;
    std::string body;
    std::string err;
  };
  std::vector<Case> cases = {
      {"key not built in",
       [&] {
         return json{{"linux-amd64", file(good, stranger)}};
       },
       good, "bad signature"},
      {"one byte longer",
       [&] {
         return json{{"linux-amd64", file(good, key)}};
       },
       good + "x", "downloaded build does not match its hash"},
      {"hash does not match",
       [&] {
         json f = file(good, key);
         std::string other = base::Sha256Hex("other");
         f["sha256"] = other;
         f["sig"] = *release::Sign(key.privateKey, kNext, "linux-amd64", other);
         return json{{"linux-amd64", f}};
       },
       good, "downloaded build does not match its hash"},
      {"ftp",
       [&] {
         json f = file(good, key);
         f["url"] = "ftp://127.0.0.1/next";
         return json{{"linux-amd64", f}};
       },
       good, R"(bad build URL \"ftp://127.0.0.1/next\")"},
      {"other platform only",
       [&] {
         return json{{"windows-amd64", file(good, key)}};
       },
       good, "no build for linux-amd64"},
  };
  std::string before = slurp(installed);
  for (const auto& c : cases) {
    served = c.body;
    offer(c.files());
    fs::remove(data / "agent.log");
    start("run");
    std::string want = std::string("\"msg\":\"update\",\"version\":\"") + MIRVANE_OLD_VERSION +
                       "\",\"build\":\"9.9.9\",\"err\":\"" + c.err + "\"";
    EXPECT_TRUE(testutil::eventually([&] { return log().find(want) != std::string::npos; }, 30s)) << c.name << "\n"
                                                                                                  << log();
    EXPECT_EQ(stop(), 0) << c.name;
    EXPECT_EQ(slurp(installed), before) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(data / "update.json")) << c.name;
    EXPECT_FALSE(fs::exists(data / "updates" / "9.9.9" / "mirvane-agent")) << c.name;
    EXPECT_FALSE(fs::exists(data / "updates" / "9.9.9" / "mirvane-agent.part")) << c.name;
  }
}

}  // namespace
