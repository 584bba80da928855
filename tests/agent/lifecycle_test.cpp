/*
 * Runs a real agent on a temporary state database, with its loops replaced by small functions, to
 * check how it moves between pairing and playing. The stored device token decides the state:
 * without one the agent pairs, with one it starts the paired loops, and a refusal from any of
 * these makes it forget its identity and pair again. runUntil() runs the agent on a second thread
 * while the test thread polls a condition, so the replacements are set beforehand and what they
 * share with the test is atomic. The last tests use the status and the corrected clock without
 * running the agent.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent.h"
#include "state/sqlite.h"
#include "state/state.h"
#include "support/helpers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The tests reach the agent through its store, its replaceable loops and its log. Waiting for a
// log line is how several of them know that the agent has met a fault and is now retrying.
class AgentTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"agent"};
  fs::path dir = tmp.path();
  std::unique_ptr<state::State> store;
  std::unique_ptr<agent::Agent> a;
  std::mutex logMu;
  std::vector<std::string> lines;  // guarded by logMu

  void SetUp() override {
    auto s = state::OpenState(dir.string());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    store = std::move(*s);
    auto log = std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[this](std::string_view l) {
                                                std::lock_guard lk(logMu);
                                                lines.emplace_back(l);
                                                return true;
                                              }});
    a = agent::Agent::Create({.version = "0.1.2", .state = store.get(), .log = log});
    // Short pauses let several retries fit into the five seconds that runUntil() allows.
    a->RunPeriods().pairRetry = 10ms;
    a->RunPeriods().retry = 10ms;
  }
  void TearDown() override {
    // The agent goes first, because it holds a plain pointer to the store and its logger uses
    // logMu and lines, which are declared after it and would be destroyed before it.
    a.reset();
    // The store is null if opening it failed in SetUp.
    if (store) (void)store->Close();
  }
  void setKV(const char* k, const char* v) { ASSERT_TRUE(store->Set(k, v).has_value()); }
  bool hasKV(std::string_view k) {
    auto v = store->Get(k);
    // The outer result tells whether the read worked and the inner one whether the key exists. A
    // failed read therefore also gives false.
    return v && v->has_value();
  }
  // The log lines with this message.
  std::vector<std::string> logged(std::string_view msg) {
    std::lock_guard lk(logMu);
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.find("\"msg\":" + base::JSONString(msg)) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // A second connection to the database, for faults the store cannot cause by itself.
  state::Db raw() {
    auto db = state::Db::Open((dir / "agent.db").string());
    EXPECT_TRUE(db.has_value());
    return std::move(*db);
  }
};

// Runs the agent until done() holds (or a guard time passes), then cancels it.
template <class Pred>
bool runUntil(agent::Agent& a, Pred done) {
  // done() is called on the test thread, so it may use plain variables of the test and even change
  // the database between polls. The loops run on other threads and need atomics for what they
  // share with it.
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
  // Cancel before returning: the destructor of t joins the thread, and Run goes on until its
  // context ends. Once this function has returned the run is over, so counters no longer change
  // and captured locals may go out of scope.
  ctx.Cancel();
  return ok;
}

}  // namespace

TEST_F(AgentTest, RefusedTokenFromSeveralLoopsAtOnceRepairsOnceAndKeepsLocalEntries) {
  // Mixes keys that belong to the refused identity with local ones, such as volume and audio
  // device, that have to survive a new pairing.
  for (auto k : {"device_token", "player_id", "manifest", "manifest_etag", "emergency", "clock_offset", "endpoints",
                 "gc_at", "volume.audio-main", "audio_device.audio-main"})
    setKV(k, "x");
  std::atomic<int> pairings{0}, pairedRuns{0};
  // Three loops return this at about the same time, and together they must lead to one pairing,
  // not three.
  auto refuse = [](const base::Context&) -> base::Status { return base::Unauthorized().Wrap("manifest"); };
  a->Loops().manifestLoop = refuse;
  a->Loops().downloadLoop = refuse;
  a->Loops().uploadLoop = refuse;
  a->Loops().channelLoop = [&](const base::Context& ctx) -> base::Status {
    ++pairedRuns;
    ctx.Sleep(10s);
    return base::Ok();
  };
  a->Loops().pair = [&](const base::Context& ctx) -> base::Status {
    ++pairings;
    // A pairing that returned would be followed by another attempt, and the count of one would
    // prove nothing.
    ctx.Sleep(10s);  // stays pairing until the run ends
    return ctx.Err();
  };
  ASSERT_TRUE(runUntil(*a, [&] { return pairings.load() == 1; }));
  EXPECT_EQ(pairings.load(), 1);
  EXPECT_EQ(pairedRuns.load(), 1);
  for (auto k : agent::Store::kIdentityKeys) EXPECT_FALSE(hasKV(k)) << k;
  for (auto k : {"clock_offset", "endpoints", "gc_at", "volume.audio-main", "audio_device.audio-main"})
    EXPECT_TRUE(hasKV(k)) << k;
  // With the old manifest gone, whatever was built from it has to be rebuilt, so the agent must
  // have asked for that.
  EXPECT_TRUE(a->Wake().rebuildNow.TryTake());
}

TEST_F(AgentTest, TokenWithoutManifestGoesStraightToPairedState) {
  // Only the token is stored. A missing manifest must not be read as a sign that the player is
  // unpaired.
  setKV("device_token", "t");
  std::atomic<bool> paired{false}, pairing{false};
  a->Loops().pair = [&](const base::Context&) -> base::Status {
    pairing = true;
    return base::Ok();
  };
  a->Loops().channelLoop = [&](const base::Context& ctx) -> base::Status {
    paired = true;
    ctx.Sleep(10s);
    return base::Ok();
  };
  ASSERT_TRUE(runUntil(*a, [&] { return paired.load(); }));
  EXPECT_FALSE(pairing.load());
}

TEST_F(AgentTest, PairingFailuresAreRetriedAndChannelRefusalRepairs) {
  std::atomic<int> attempts{0};
  a->Loops().pair = [&](const base::Context&) -> base::Status {
    // Attempts 1 and 2 fail and attempt 3 stores a token. Storing the token is what ends pairing,
    // so the fake has to do it as well.
    if (++attempts < 3) return base::Error("pair: HTTP 503");
    return store->Set("device_token", "t");
  };
  std::atomic<int> channels{0};
  a->Loops().channelLoop = [&](const base::Context& ctx) -> base::Status {
    if (++channels == 1) return base::Unauthorized();
    ctx.Sleep(10s);
    return base::Ok();
  };
  // The first channel refuses the token; pairing runs again (attempt 4) and the second channel comes up.
  ASSERT_TRUE(runUntil(*a, [&] { return channels.load() == 2; }));
  EXPECT_EQ(attempts.load(), 4);
}

// A database that fails for a moment must not make a paired player pair again.
TEST_F(AgentTest, UnreadableTokenIsRetriedNotTakenForNoToken) {
  setKV("device_token", "t");
  auto db = raw();
  // With its table renamed, every read of the token fails with an error, which is different from
  // finding no token.
  ASSERT_TRUE(db.Exec("ALTER TABLE kv RENAME TO kv_away"));
  std::atomic<int> pairings{0};
  std::atomic<bool> paired{false};
  a->Loops().pair = [&](const base::Context&) -> base::Status {
    ++pairings;
    return base::Ok();
  };
  a->Loops().channelLoop = [&](const base::Context& ctx) -> base::Status {
    paired = true;
    ctx.Sleep(10s);
    return base::Ok();
  };
  bool restored = false;
  ASSERT_TRUE(runUntil(*a, [&] {
    // The condition also drives the test: it waits until the agent has logged the failed read,
    // checks that no pairing began, and only then puts the table back. Restoring it earlier could
    // let the agent start without ever meeting the fault.
    if (!restored) {
      if (logged("device token unreadable, retrying").empty()) return false;
      EXPECT_EQ(pairings.load(), 0) << "a read error was taken for no token";
      EXPECT_TRUE(db.Exec("ALTER TABLE kv_away RENAME TO kv"));
      restored = true;
    }
    return paired.load();
  }));
  EXPECT_EQ(pairings.load(), 0);
}

// Pairing again while the refused token is still stored would only meet the refusal again.
TEST_F(AgentTest, FailedDeletionOfTheRefusedIdentityIsRetriedBeforePairing) {
  setKV("device_token", "refused");
  setKV("player_id", "p");
  auto db = raw();
  // The trigger makes every deletion from kv fail while reads still work, so the refused token
  // stays readable until the trigger is dropped.
  ASSERT_TRUE(db.Exec("CREATE TRIGGER keep BEFORE DELETE ON kv BEGIN SELECT RAISE(ABORT, 'kept'); END"));
  std::atomic<int> pairedRuns{0}, pairings{0};
  a->Loops().channelLoop = [&](const base::Context& ctx) -> base::Status {
    if (++pairedRuns == 1) return base::Unauthorized();
    ctx.Sleep(10s);
    return base::Ok();
  };
  a->Loops().pair = [&](const base::Context&) -> base::Status {
    ++pairings;
    return store->Set("device_token", "new");
  };
  bool dropped = false;
  ASSERT_TRUE(runUntil(*a, [&] {
    if (!dropped) {
      if (logged("forget the refused identity, retrying").empty()) return false;
      // The refused token is still stored at this point, so an agent that simply looked for a
      // token would have started the paired loops again.
      EXPECT_EQ(pairedRuns.load(), 1) << "ran again with the refused token";
      EXPECT_TRUE(db.Exec("DROP TRIGGER keep"));
      dropped = true;
    }
    return pairedRuns.load() == 2;
  }));
  EXPECT_EQ(pairings.load(), 1);
  // Pairing writes only the token, so the missing player_id shows that the old identity was really
  // deleted and not just overwritten.
  EXPECT_FALSE(hasKV("player_id"));
}

// Errors that end an activity are logged under its name, and paired activities that end while
// the run goes on start again only after a pause.
TEST_F(AgentTest, ActivityErrorsAreLoggedAndAnEarlyEndPauses) {
  setKV("device_token", "t");
  // Far longer than the test runs, so a second channel start can only mean that the pause was
  // skipped. Cancelling the run ends the wait.
  a->RunPeriods().retry = 1h;
  auto fail = [](const char* what) {
    return [what](const base::Context&) -> base::Status { return base::Error(std::string(what) + ": broke"); };
  };
  a->Loops().broadcaster = fail("broadcaster");
  a->Loops().controlAPI = fail("control API");
  a->Loops().manifestLoop = fail("manifest loop");
  a->Loops().updateLoop = fail("update loop");
  std::atomic<int> channels{0};
  a->Loops().channelLoop = [&](const base::Context&) -> base::Status {
    // The paired loops' errors count only while the paired state lasts: end it after them.
    ++channels;
    (void)testutil::eventually([&] { return logged("activity stopped").size() >= 4; });
    return base::Error("channel: closed");
  };
  ASSERT_TRUE(runUntil(*a, [&] {
    return logged("activity stopped").size() == 4 && !logged("paired activities ended, restarting").empty();
  }));
  EXPECT_EQ(channels.load(), 1) << "no pause before the paired activities started again";
  std::set<std::string> names;
  for (const auto& l : logged("activity stopped")) {
    auto j = nlohmann::json::parse(l);
    names.insert(j["activity"].get<std::string>());
    EXPECT_EQ(j["err"].get<std::string>(), j["activity"].get<std::string>() + ": broke");
  }
  // The channel's own error is not among these names, as its end shows up as the message about
  // restarting the paired activities.
  EXPECT_EQ(names, (std::set<std::string>{"broadcaster", "control API", "manifest loop", "update loop"}));
}

TEST_F(AgentTest, RunFailsAtOnceWhenTheCacheCannotOpen) {
  bool started = false;
  a->Loops().openCache = [](const base::Context&) -> base::Status { return base::Error("mkdir cache: denied"); };
  a->Loops().broadcaster = [&](const base::Context&) -> base::Status {
    started = true;
    return base::Ok();
  };
  // Called directly on the test thread and never cancelled, so the test finishes only if Run gives
  // up by itself. It must do so before any activity starts.
  auto r = a->Run(base::Context::Background().WithCancel());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(started);
}

TEST_F(AgentTest, StatusSnapshot) {
  auto empty = a->Status().Snapshot();
  std::vector<std::string> keys;
  for (auto& [k, v] : empty.items()) keys.push_back(k);
  // The snapshot keeps its keys in insertion order, so this checks their order as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "now_playing", "mode", "silence_events", "downloads",
                                            "audio_devices", "clock_skew_ms", "clock_corrected"}));
  EXPECT_TRUE(empty["audio_devices"].is_array());
  EXPECT_EQ(empty["clock_corrected"], false);

  a->ServerTime().SetOffset({1500ms, base::Now()});
  a->Status().SetNowPlaying("audio-main", "item-1", agent::PlayMode::Schedule);
  a->Status().NoteSilence("audio-main");
  a->Status().Set("mode", "overridden");
  a->Status().Set("cache_full", true);
  // Setting null removes the key, so the snapshot below must not contain it at all.
  a->Status().Set("cache_full", nullptr);
  auto s = a->Status().Snapshot();
  // The offset is what has to be added to the local clock to reach server time, while the skew
  // tells how far the device is off. A device 1500 ms behind therefore reports -1500.
  EXPECT_EQ(s["clock_skew_ms"], -1500);
  EXPECT_EQ(s["clock_corrected"], true);
  EXPECT_EQ(s["now_playing"]["audio-main"], "item-1");
  EXPECT_EQ(s["silence_events"]["audio-main"], 1);
  EXPECT_EQ(s["mode"], "overridden");
  EXPECT_FALSE(s.contains("cache_full"));
  std::string at = s["last_silence_at"];
  EXPECT_EQ(at.back(), 'Z');
  // A time such as 2024-06-10T12:00:00Z has 20 characters; fractions of a second would make it
  // longer.
  EXPECT_EQ(at.size(), 20u);  // whole seconds
  // The snapshot is a copy: later changes do not reach it.
  a->Status().SetNowPlaying("audio-main", "item-2", agent::PlayMode::Schedule);
  EXPECT_EQ(s["now_playing"]["audio-main"], "item-1");
  // The mode of one output is kept apart from the overall "mode" entry, which was overwritten
  // above. An output that has never played has the mode None.
  EXPECT_EQ(a->Status().Mode("audio-main"), agent::PlayMode::Schedule);
  EXPECT_EQ(a->Status().Mode("nowhere"), agent::PlayMode::None);
}

TEST_F(AgentTest, MuteFollowsTheCorrectedClockAndDeviceInfo) {
  a->Status().SetMutedUntil(base::Now().Add(1h));
  EXPECT_TRUE(a->Status().Muted());
  // The mute ends one hour from now by the local clock, but the corrected clock now reads two
  // hours later, so the mute ended an hour ago.
  a->ServerTime().SetOffset({2h, base::Now()});  // the server is two hours ahead: the mute is over
  EXPECT_FALSE(a->Status().Muted());
  auto d = a->DeviceInfo();
#ifdef _WIN32
  EXPECT_EQ(d["os"], "windows");
#else
  EXPECT_EQ(d["os"], "linux");
#endif
  EXPECT_EQ(d["arch"], "amd64");
  EXPECT_EQ(d["agent_version"], "0.1.2");
  EXPECT_TRUE(d["capabilities"]["outputs"].is_array());
}
