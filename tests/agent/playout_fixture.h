#pragma once
// A broadcaster under test: a real state store and content cache in a temporary directory,
// players that record what they are asked, short periods, and an agent clock moved onto a fixed
// day so that slots start at known instants.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/broadcaster.h"
#include "base/crypto.h"
#include "cache/cache.h"
#include "player/player.h"
#include "protocol/codec.h"
#include "state/state.h"

namespace agent_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

// A player that records its calls. Position answers from a script: by default a position that
// moves on with the clock while a file is loaded.
class FakePlayer : public player::Player {
 public:
  struct Call {
    std::string op;
    std::string arg;
    player::Duration offset{0};
  };
  explicit FakePlayer(bool real = true) : real_(real) {}

  base::Result<std::vector<player::AudioDevice>> AudioDevices() override {
    std::lock_guard lk(mu);
    note("devices", "");
    if (!devicesErr.empty()) return base::Error(devicesErr);
    return devices;
  }
  base::Status Close() override {
    std::lock_guard lk(mu);
    note("close", "");
    return base::Ok();
  }
  base::Status Play(const std::string& path, player::Duration offset) override {
    std::function<void()> loading;
    {
      std::lock_guard lk(mu);
      loading = std::exchange(whileLoading, nullptr);
    }
    if (loading) loading();  // as mpv taking its time to load the file
    std::lock_guard lk(mu);
    calls.push_back({"play", path, offset});
    if (failPlay) return base::Error("mpv: loading failed");
    loaded = true;
    ++ticks;
    return base::Ok();
  }
  base::Result<player::PlayPosition> Position() override {
    std::lock_guard lk(mu);
    note("position", "");
    if (hung) return base::Error("mpv get_property: no reply in 5s");
    if (!loaded || idle) return player::PlayPosition{};
    if (!frozen) ++ticks;
    return player::PlayPosition{std::chrono::seconds(ticks), true};
  }
  bool Real() override { return real_; }
  void Restart() override {
    std::lock_guard lk(mu);
    note("restart", "");
    if (healOnRestart) hung = frozen = idle = false;
  }
  // Writes shot (when set) to the path, then fails with shotErr (when set); no shot and no error
  // fails as a player without a screen.
  base::Status Screenshot(const std::string& path) override {
    std::lock_guard lk(mu);
    note("screenshot", path);
    if (!shot.empty()) std::ofstream(path, std::ios::binary) << shot;
    if (!shotErr.empty()) return base::Error(shotErr);
    if (shot.empty()) return base::Error("no screen");
    return base::Ok();
  }
  base::Status SetAudioDevice(const std::string& d) override {
    std::lock_guard lk(mu);
    note("device", d);
    if (!deviceErr.empty()) return base::Error(deviceErr);
    return base::Ok();
  }
  base::Status SetVolume(int v) override {
    std::lock_guard lk(mu);
    note("volume", std::to_string(v));
    if (failVolume > 0) {
      --failVolume;
      return base::Error("mpv set_property: no reply in 5s");
    }
    volume = v;
    return base::Ok();
  }
  base::Status ShowText(const std::string& text, player::Duration d) override {
    std::lock_guard lk(mu);
    calls.push_back({"text", text, d});
    if (!textErr.empty()) return base::Error(textErr);
    return base::Ok();
  }
  base::Status Stop() override {
    std::lock_guard lk(mu);
    note("stop", "");
    loaded = false;
    return base::Ok();
  }

  std::optional<std::string> AudioFault() override {
    std::lock_guard lk(mu);
    if (noSoundDevice.empty() || !loaded) return std::nullopt;
    idle = true;  // as mpv after "audio output initialization failed": the file ended
    return noSoundDevice;
  }

  void OnExit(std::function<void()> f) override {
    std::lock_guard lk(mu);
    onExit = std::move(f);
  }
  // As an mpv that is killed: nothing is loaded any more, and the exit is told at once.
  void die() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu);
      note("died", "");
      loaded = false;
      f = onExit;
    }
    if (f) f();
  }

  std::vector<Call> ops(const std::string& op) {
    std::lock_guard lk(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }

  std::mutex mu;
  // guarded by mu
  std::vector<Call> calls;
  std::vector<player::AudioDevice> devices;
  std::string devicesErr, deviceErr, textErr, shot, shotErr;
  bool failPlay = false;
  std::string noSoundDevice;  // set: every load finds no sound output, for this reason
  bool hung = false, frozen = false, idle = false, healOnRestart = false;
  int failVolume = 0;
  int volume = -1;
  bool loaded = false;
  int64_t ticks = 0;
  std::function<void()> onExit;
  std::function<void()> whileLoading;  // run once, by the next Play, before it returns

 private:
  void note(const char* op, std::string arg) { calls.push_back({op, std::move(arg), {}}); }
  const bool real_;
};

// An output record (designated initializers that leave fields out are warnings here).
inline playout::Output makeOutput(std::string id, std::string kind, std::string policy = "",
                                  std::string orientation = "", std::string profile = "") {
  playout::Output o;
  o.ID = std::move(id);
  o.Kind = playout::OutputKindOf(kind);
  o.VideoSoundPolicy = std::move(policy);
  o.Orientation = std::move(orientation);
  o.MaxProfile = std::move(profile);
  return o;
}

// Playout periods short enough for tests.
inline agent::PlayoutPeriods fastPeriods() {
  agent::PlayoutPeriods p;
  p.watchTick = 40ms;
  p.silenceLimit = 150ms;
  p.idleLimit = 100ms;
  p.idleGrace = 50ms;
  p.closedLook = 200ms;
  p.volumeTick = 20ms;
  p.emergencyPause = 50ms;
  p.emergencyLead = 20ms;
  p.uploadEvery = 1h;
  p.rebuildGap = 50ms;
  return p;
}

// The day every playout test plans on: the agent's clock reads this instant when the test starts.
inline base::Time testStart() { return *base::ParseRFC3339("2026-03-10T09:59:59.700Z"); }

class PlayoutTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::unique_ptr<state::State> store;
  std::unique_ptr<cache::Cache> cache;
  std::unique_ptr<agent::Agent> a;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FakePlayer>> players;  // guarded by mu, latest per output
  int made = 0;                                                // guarded by mu
  bool realPlayers = true;
  std::vector<std::string> lines;  // guarded by mu
  base::Context ctx = base::Context::Background().WithCancel();
  std::jthread runner;

  void SetUp() override {
    dir = fs::temp_directory_path() / ("playout-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    auto s = state::OpenState(dir.string());
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
    auto c = cache::Cache::Open((dir / "cache").string());
    ASSERT_TRUE(c) << c.error().Text();
    cache = std::move(*c);
    auto log = std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[this](std::string_view l) {
                                                std::lock_guard lk(mu);
                                                lines.emplace_back(l);
                                                return true;
                                              }});
    a = agent::Agent::Create({.version = "0.1.2", .state = store.get(), .log = log});
    // As in a run: a stop the agent asks for ends the loops a test starts.
    ctx = a->Stopping().WithCancel();
    a->Given().cache = cache.get();
    a->Outputs().periods = fastPeriods();
    a->Given().newPlayer = [this](const std::string& id, bool) {
      auto p = std::make_shared<FakePlayer>(realPlayers);
      std::lock_guard lk(mu);
      players[id] = p;
      ++made;
      return p;
    };
    setNow(testStart());
  }

  void TearDown() override {
    stop();
    a.reset();
    if (store) (void)store->Close();
    fs::remove_all(dir);
  }

  // Moves the agent's clock so that it reads t now.
  void setNow(const base::Time& t) { a->ServerTime().SetOffset(agent::Clock{t - base::Now(), {}}); }
  base::Time at(const char* rfc3339) { return *base::ParseRFC3339(rfc3339); }

  void start() {
    runner = std::jthread([this] { (void)a->Outputs().Run(ctx); });
  }
  void stop() {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
  }

  // A cached file of the given content; returns its digest.
  std::string cached(const std::string& content) {
    std::string sha = base::Sha256Hex(content);
    fs::path p = cache->Path(sha);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
    EXPECT_TRUE(cache->Rescan());
    return sha;
  }

  static json item(const std::string& id, const std::string& sha, int64_t ms) {
    return {{"id", id},
            {"title", "t-" + id.substr(id.size() - 2)},
            {"kind", "audio"},
            {"duration_ms", ms},
            {"renditions", {{{"profile", "audio-wav"}, {"asset", sha}, {"duration_ms", ms}}}}};
  }
  static std::string uuid(int n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
    return buf;
  }

  // A manifest open 10:00 to 12:00 UTC with these music items and settings.
  json manifest(json music, json settings = json::object()) {
    settings["hours.open"] = "10:00";
    settings["hours.close"] = "12:00";
    settings["rotation.track_repeat_hours"] = 0;
    settings["rotation.artist_repeat_minutes"] = 0;
    return {{"player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"},
            {"timezone", "UTC"},
            {"settings", settings},
            {"outputs", json::array()},
            {"music", music},
            {"emergency", json::array()}};
  }
  // Written behind the manifest loop's back, so the shared decoded one is dropped as a reset does.
  void storeManifest(const json& m) {
    ASSERT_TRUE(store->Set("manifest", m.dump()));
    a->Manifests().Forget();
  }
  void storePool(const json& entries) { ASSERT_TRUE(store->Set("emergency", entries.dump())); }

  std::shared_ptr<FakePlayer> PlayerOf(const std::string& id) {
    std::lock_guard lk(mu);
    auto it = players.find(id);
    return it == players.end() ? nullptr : it->second;
  }

  std::vector<protocol::PlayEvent> plays() {
    std::vector<protocol::PlayEvent> out;
    auto rows = store->PlaylogAfter(std::numeric_limits<int64_t>::min(), "", 100000);
    if (!rows) return out;
    for (const auto& r : *rows)
      if (auto ev = protocol::Decode<protocol::PlayEvent>(r.body)) out.push_back(*ev);
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.StartedAt < y.StartedAt; });
    return out;
  }

  size_t countLines(std::string_view msg) {
    std::lock_guard lk(mu);
    std::string needle = "\"msg\":" + base::JSONString(msg);
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// Polls cond every few milliseconds for up to 10 s.
template <class Pred>
bool waitFor(Pred cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(3ms);
  }
  return cond();
}

}  // namespace agent_test
