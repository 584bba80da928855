// The install, the rollback and the cleaning on Windows, with real programs: the installed build
// runs while its file is renamed, which Windows allows, though it refuses to replace or delete
// it. What a kill at each step of the install leaves must still start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/update/update.h"
#include "agent/update/update_state.h"
#include "platform/process.h"
#include "state/state.h"
#include "support/fake_build.h"
#include "support/helpers.h"
#include "support/version_of.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::versionOf;

std::string bytesOf(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

class InstallOnWindows : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"install"};
  fs::path dir = tmp.path();
  std::string exe = (dir / "bin" / "mirvane-agent.exe").string();
  std::string staged = (dir / "updates" / "0.2.0" / agent::kExeName).string();
  std::unique_ptr<state::State> store;
  std::unique_ptr<agent::Agent> a;
  std::unique_ptr<agent::Updater> u;
  std::shared_ptr<platform::Process> running;  // the installed build, as the service runs it
  base::Logger quiet{"test", {}};
  std::string first, second;  // the two builds' bytes

  void SetUp() override {
    const std::string pid = "\npid=" + (dir / "pid").string();
    testutil::makeFakeBuild(exe, "version=0.1.2\nwait=1" + pid);
    testutil::makeFakeBuild(staged, "version=0.2.0\nwait=1" + pid);
    first = bytesOf(exe);
    second = bytesOf(staged);
    auto s = state::OpenState(dir.string());
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    a = agent::Agent::Create({.version = "0.1.2", .state = store.get()});
    a->Given().exe = exe;
    u = std::make_unique<agent::Updater>(*a, dir.string());
    run();
  }
  void TearDown() override {
    stopRunning();
    u.reset();
    a.reset();
    if (store) (void)store->Close();
  }
  // Starts the build now at exe and waits until it runs (while Windows loads a program, its file
  // is open and cannot be renamed).
  void run() {
    stopRunning();
    fs::remove(dir / "pid");
    auto p = platform::Process::Start(exe, {"run"});
    ASSERT_TRUE(p) << p.error().Text();
    running = *p;
    ASSERT_TRUE(testutil::eventually([&] { return !testutil::slurp(dir / "pid").empty(); }));
  }
  void stopRunning() {
    if (!running) return;
    (void)running->Kill();
    running->Wait();
    running.reset();
  }
  std::vector<std::string> binaries() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir / "bin")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(InstallOnWindows, TheRunningBuildIsSwappedThenRolledBackAndCleaned) {
  auto installed = u->Install("0.2.0", staged);
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(versionOf(exe), "0.2.0");
  // Only a name ending in ".exe" runs on Windows: the kept build is known by its bytes.
  EXPECT_EQ(bytesOf(exe + ".old-0.1.2"), first);
  EXPECT_FALSE(fs::exists(exe + ".new"));
  auto st = agent::loadUpdate(dir.string());
  EXPECT_EQ(st.phase, agent::UpdatePhase::Trial);
  EXPECT_EQ(st.old, exe + ".old-0.1.2");
  EXPECT_EQ(a->Status().Snapshot()["update"]["state"], "installing");

  // The new build starts and crashes three times; its fourth start, while it runs, puts the kept
  // build back.
  run();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(agent::CheckUpdate(dir.string(), exe, "0.2.0", quiet));
  EXPECT_TRUE(agent::CheckUpdate(dir.string(), exe, "0.2.0", quiet));
  EXPECT_EQ(versionOf(exe), "0.1.2");
  EXPECT_EQ(bytesOf(exe + ".bad-0.2.0"), second);
  EXPECT_FALSE(fs::exists(exe + ".old-0.1.2"));
  st = agent::loadUpdate(dir.string());
  EXPECT_EQ(st.phase, agent::UpdatePhase::RolledBack);
  EXPECT_EQ(st.reason, "crashed 3 times");

  // Once the builds that were set aside have ended, a confirmed trial's cleaning leaves exe alone.
  run();
  stopRunning();
  agent::cleanBinaries(exe);
  EXPECT_EQ(binaries(), std::vector<std::string>{"mirvane-agent.exe"});
  EXPECT_EQ(versionOf(exe), "0.1.2");
}

// A kill after any step of the install: the next start finds a runnable build at exe and an
// update.json that it reads, and its start-up check makes sense of them.
TEST_F(InstallOnWindows, AKillAtEveryStepOfTheInstallLeavesARunnableInstallation) {
  std::vector<std::string> steps;
  u->afterStep = [&](const char* step) {
    // What the disk holds at that instant is what a kill there leaves behind.
    fs::path snap = dir / ("snap-" + std::to_string(steps.size()));
    fs::create_directories(snap);
    fs::copy(dir / "bin", snap / "bin", fs::copy_options::recursive);
    if (fs::exists(dir / "update.json")) fs::copy_file(dir / "update.json", snap / "update.json");
    steps.push_back(step);
  };
  auto done = u->Install("0.2.0", staged);
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(steps, (std::vector<std::string>{"trial recorded", "copied", "kept", "swapped"}));
  for (size_t i = 0; i < steps.size(); ++i) {
    fs::path snap = dir / ("snap-" + std::to_string(i));
    std::string installed = (snap / "bin" / "mirvane-agent.exe").string();
    std::string version = versionOf(installed);
    ASSERT_TRUE(version == "0.1.2" || version == "0.2.0") << steps[i] << ": " << version;
    ASSERT_TRUE(nlohmann::json::accept(testutil::slurp(snap / "update.json"))) << steps[i];
    EXPECT_FALSE(agent::CheckUpdate(snap.string(), installed, version, quiet)) << steps[i];
    auto st = agent::loadUpdate(snap.string());
    EXPECT_EQ(st.phase, version == "0.2.0" ? agent::UpdatePhase::Trial : agent::UpdatePhase::RolledBack) << steps[i];
    EXPECT_EQ(versionOf(installed), version) << steps[i];
  }
}

}  // namespace
