#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "state/state.h"
#include "support/helpers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class AgentTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"agent"};
  fs::path dir = tmp.path();
  std::unique_ptr<state::State> store;
  std::unique_ptr<agent::Agent> a;

  void SetUp() override {
    auto s = state::OpenState(dir.string());
    ASSERT_TRUE(s.has_value()) << s.error().text();
    store = std::move(*s);
    a = agent::Agent::New("0.1.2", store.get(), nullptr, nullptr);
    a->periods.pairRetry = 10ms;
  }
  void TearDown() override {
    a.reset();
    if (store) (void)store->Close();
  }
  void setKV(const char* k, const char* v) { ASSERT_TRUE(store->Set(k, v).has_value()); }
  bool hasKV(const char* k) {
    auto v = store->Get(k);
    return v && v->has_value();
  }
};

// Runs the agent until done() holds (or a guard time passes), then cancels it.
template <class Pred>
bool runUntil(agent::Agent& a, Pred done) {
  auto ctx = base::Context::Background().WithCancel();
  std::jthread t([&] { (void)a.Run(ctx); });
  auto end = std::chrono::steady_clock::now() + 5s;
  bool ok = false;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) {
      ok = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  ctx.Cancel();
  return ok;
}

}  // namespace

TEST_F(AgentTest, RefusedTokenFromSeveralLoopsAtOnceRepairsOnceAndKeepsLocalEntries) {
  for (auto k : {"device_token", "player_id", "manifest", "manifest_etag", "emergency", "clock_offset", "endpoints",
                 "gc_at", "volume.audio-main", "audio_device.audio-main"})
    setKV(k, "x");
  std::atomic<int> pairings{0}, pairedRuns{0};
  auto refuse = [](const base::Context&) -> base::Status { return base::Unauthorized().wrap("manifest"); };
  a->activities.manifestLoop = refuse;
  a->activities.downloadLoop = refuse;
  a->activities.uploadLoop = refuse;
  a->activities.channelLoop = [&](const base::Context& ctx) -> base::Status {
    ++pairedRuns;
    ctx.Sleep(10s);
    return base::Ok();
  };
  a->activities.pair = [&](const base::Context& ctx) -> base::Status {
    ++pairings;
    ctx.Sleep(10s);  // stays pairing until the run ends
    return ctx.Err();
  };
  ASSERT_TRUE(runUntil(*a, [&] { return pairings.load() == 1; }));
  EXPECT_EQ(pairings.load(), 1);
  EXPECT_EQ(pairedRuns.load(), 1);
  for (auto k : agent::kIdentityKeys) EXPECT_FALSE(hasKV(k)) << k;
  for (auto k : {"clock_offset", "endpoints", "gc_at", "volume.audio-main", "audio_device.audio-main"})
    EXPECT_TRUE(hasKV(k)) << k;
  EXPECT_TRUE(a->rebuildNow.TryTake());
}

TEST_F(AgentTest, TokenWithoutManifestGoesStraightToPairedState) {
  setKV("device_token", "t");
  std::atomic<bool> paired{false}, pairing{false};
  a->activities.pair = [&](const base::Context&) -> base::Status {
    pairing = true;
    return base::Ok();
  };
  a->activities.channelLoop = [&](const base::Context& ctx) -> base::Status {
    paired = true;
    ctx.Sleep(10s);
    return base::Ok();
  };
  ASSERT_TRUE(runUntil(*a, [&] { return paired.load(); }));
  EXPECT_FALSE(pairing.load());
}

TEST_F(AgentTest, PairingFailuresAreRetriedAndChannelRefusalRepairs) {
  std::atomic<int> attempts{0};
  a->activities.pair = [&](const base::Context&) -> base::Status {
    if (++attempts < 3) return base::Error("pair: HTTP 503");
    return store->Set("device_token", "t");
  };
  std::atomic<int> channels{0};
  a->activities.channelLoop = [&](const base::Context& ctx) -> base::Status {
    if (++channels == 1) return base::Unauthorized();
    ctx.Sleep(10s);
    return base::Ok();
  };
  // The first channel refuses the token; pairing runs again (attempt 4) and the second channel comes up.
  ASSERT_TRUE(runUntil(*a, [&] { return channels.load() == 2; }));
  EXPECT_EQ(attempts.load(), 4);
}

TEST_F(AgentTest, RunFailsAtOnceWhenTheCacheCannotOpen) {
  bool started = false;
  a->activities.openCache = [](const base::Context&) -> base::Status { return base::Error("mkdir cache: denied"); };
  a->activities.broadcaster = [&](const base::Context&) -> base::Status {
    started = true;
    return base::Ok();
  };
  auto r = a->Run(base::Context::Background().WithCancel());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(started);
}

TEST_F(AgentTest, StatusSnapshot) {
  auto empty = a->statusSnapshot();
  std::vector<std::string> keys;
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "now_playing", "mode", "silence_events", "downloads",
                                            "audio_devices", "clock_skew_ms", "clock_corrected"}));
  EXPECT_TRUE(empty["audio_devices"].is_array());
  EXPECT_EQ(empty["clock_corrected"], false);

  a->setClock({1500ms, base::Now()});
  a->setNowPlaying("audio-main", "item-1", "schedule");
  a->noteSilence("audio-main");
  a->setStatus("mode", "overridden");
  a->setStatus("cache_full", true);
  a->setStatus("cache_full", nullptr);
  auto s = a->statusSnapshot();
  EXPECT_EQ(s["clock_skew_ms"], -1500);
  EXPECT_EQ(s["clock_corrected"], true);
  EXPECT_EQ(s["now_playing"]["audio-main"], "item-1");
  EXPECT_EQ(s["silence_events"]["audio-main"], 1);
  EXPECT_EQ(s["mode"], "overridden");
  EXPECT_FALSE(s.contains("cache_full"));
  std::string at = s["last_silence_at"];
  EXPECT_EQ(at.back(), 'Z');
  EXPECT_EQ(at.size(), 20u);  // whole seconds
  // The snapshot is a copy: later changes do not reach it.
  a->setNowPlaying("audio-main", "item-2", "schedule");
  EXPECT_EQ(s["now_playing"]["audio-main"], "item-1");
  EXPECT_EQ(a->mode("audio-main"), "schedule");
  EXPECT_EQ(a->mode("nowhere"), "");
}

TEST_F(AgentTest, MuteFollowsTheCorrectedClockAndDeviceInfo) {
  a->setMutedUntil(base::Now().Add(1h));
  EXPECT_TRUE(a->muted());
  a->setClock({2h, base::Now()});  // the server is two hours ahead: the mute is over
  EXPECT_FALSE(a->muted());
  auto d = a->deviceInfo();
  EXPECT_EQ(d["os"], "linux");
  EXPECT_EQ(d["arch"], "amd64");
  EXPECT_EQ(d["agent_version"], "0.1.2");
  EXPECT_TRUE(d["capabilities"]["outputs"].is_array());
}
