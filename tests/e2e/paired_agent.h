#pragma once
// A paired agent process on a data directory with a content cache, served by the fake management
// server whose clock the test moves, and the helpers that build its manifest.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "base/crypto.h"
#include "cache/cache.h"
#include "fakes/fake_server.h"
#include "fakes/tone.h"
#include "protocol/codec.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace e2e {

inline const char* kToken = "device-token-1";
inline const char* kPlayer = "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f";

inline std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

inline base::Time T(const char* s) { return *base::ParseRFC3339(s); }

inline json item(const std::string& id, const std::string& sha, int64_t ms) {
  return {{"id", id},
          {"title", "tone " + id.substr(id.size() - 3)},
          {"kind", "audio"},
          {"duration_ms", ms},
          {"renditions", {{{"profile", "audio-wav"}, {"asset", sha}, {"duration_ms", ms}}}}};
}

class PairedAgentE2E : public ::testing::Test {
 protected:
  fs::path dir;
  fakes::FakeServer server;
  e2e::AgentProcess proc;
  std::chrono::milliseconds offset{0};  // the server's clock minus this machine's
  std::vector<std::string> assets;
  std::unique_ptr<cache::Cache> cache;

  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("e2e-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    auto st = state::OpenState(dir.string());
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_TRUE((*st)->Set("device_token", kToken));
    ASSERT_TRUE((*st)->Set("player_id", kPlayer));
    ASSERT_TRUE((*st)->Close());
    auto c = cache::Cache::Open((dir / "cache").string());
    ASSERT_TRUE(c);
    cache = std::move(*c);
    server.SetToken(kToken);
  }
  void TearDown() override {
    stopAgent();
    fs::remove_all(dir);
  }

  // A tone placed in the cache under its digest.
  std::string media(double hz, double seconds) {
    std::string bytes = fakes::ToneWav(hz, seconds);
    std::string sha = base::Sha256Hex(bytes);
    EXPECT_TRUE(cache::MakeParents(cache->Dir(), sha));
    std::ofstream(cache->Path(sha), std::ios::binary) << bytes;
    return sha;
  }

  // Three 30-second tones, cached, on one audio output open 10:00 to 12:00 UTC at volume 50, with
  // no repeat rules to hold a track back; extra settings are added to these.
  json ThreeTracks(const json& extraSettings = json::object()) {
    json music = json::array();
    for (int i = 0; i < 3; ++i) music.push_back(item(uuid(1 + i), media(220 + 110 * i, 30), 30000));
    json settings = {{"hours.open", "10:00"},
                     {"hours.close", "12:00"},
                     {"rotation.track_repeat_hours", 0},
                     {"rotation.artist_repeat_minutes", 0},
                     {"audio.volume", 50}};
    settings.update(extraSettings);
    return {{"player_id", kPlayer},
            {"timezone", "UTC"},
            {"settings", settings},
            {"outputs", {{{"id", "audio-main"}, {"kind", "audio"}}}},
            {"music", music}};
  }

  // Serves the manifest and moves the server's clock so that it reads agentStart now.
  void serve(const json& manifest, const base::Time& agentStart) {
    offset = std::chrono::duration_cast<std::chrono::milliseconds>(agentStart - base::Now());
    server.SetTime({fakes::TimeStep{offset, 0ms}});
    server.SetManifest(manifest.dump(), "\"e2e-1\"");
  }
  base::Time agentNow() { return base::Now().Add(offset); }
  bool waitUntilAgentTime(const base::Time& t) {
    return waitFor([&] { return agentNow() >= t; },
                   std::chrono::duration_cast<std::chrono::milliseconds>(t - agentNow()) + 5s);
  }

  void startAgent() { ASSERT_TRUE(proc.start(dir, server.URL(), "mpv", "--ao=null --vo=null")); }
  void stopAgent() { proc.stop(); }
  std::vector<json> logLines(const std::string& msg) { return e2e::logLines(dir, msg); }

  // Every play event the server received, by event ID.
  std::map<std::string, protocol::PlayEvent> uploaded() {
    std::map<std::string, protocol::PlayEvent> out;
    for (const auto& r : server.Requests("POST", "/agent/playlog")) {
      for (const auto& e : json::parse(r.body)) {
        auto ev = protocol::Decode<protocol::PlayEvent>(e.dump());
        if (ev) out[ev->EventID.String()] = *ev;
      }
    }
    return out;
  }
  std::vector<protocol::PlayEvent> stored() {
    auto st = state::OpenState(dir.string());
    std::vector<protocol::PlayEvent> out;
    if (!st) return out;
    auto rows = (*st)->PlaylogAfter(std::numeric_limits<int64_t>::min(), "", 1 << 20);
    for (const auto& r : rows ? *rows : std::vector<state::State::PlaylogRow>{}) {
      if (auto ev = protocol::Decode<protocol::PlayEvent>(r.body)) out.push_back(*ev);
    }
    (void)(*st)->Close();
    return out;
  }
};

}  // namespace e2e
