// The output loop between and across plays: short gaps, the pool's warning, an mpv that ends in
// the middle of a play, and what a rebuild leaves on air.
#include "agent/playback/output_loop.h"
#include "playout_fixture.h"

namespace agent_test {
namespace {

class OutputLoopTest : public PlayoutTest {
 protected:
  std::string shaA, shaB, shaPool, spotUK, spotRU;
  void SetUp() override {
    PlayoutTest::SetUp();
    shaA = cached("track a");
    shaB = cached("track b");
    shaPool = cached("pool item");
    spotUK = cached("spot uk");
    spotRU = cached("spot ru");
  }
  std::vector<protocol::PlayEvent> playsOf(const std::string& role) {
    std::vector<protocol::PlayEvent> out;
    for (auto& p : plays())
      if (p.Role == role) out.push_back(p);
    return out;
  }
  std::string allLines() {
    std::lock_guard lk(mu);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }
  // A manifest whose campaign plays its Ukrainian and Russian spots (spotMS each) one after the
  // other, with the pause between them, at the given times.
  json withSpots(json music, int64_t spotMS, json times, bool hard = true, json settings = json::object()) {
    settings["language.primary"] = "uk";
    settings["language.extra"] = json::array({"ru"});
    settings["language.mode"] = "sequence";
    settings["language.pause_between_ms"] = 800;
    json m = manifest(std::move(music), settings);
    json uk = item(uuid(102), spotUK, spotMS);
    uk["lang"] = "uk";
    json ru = item(uuid(103), spotRU, spotMS);
    ru["lang"] = "ru";
    m["campaigns"] = json::array({{{"id", uuid(101)},
                                   {"advertiser", "Bakery"},
                                   {"schedule", {{"type", "fixed"}, {"times", times}, {"hard", hard}}},
                                   {"creatives", {{{"target", "audio"}, {"variants", {uk, ru}}}}}}});
    return m;
  }
  void poolOfOne(int64_t ms) {
    storePool(json::array({{{"item_id", uuid(9)}, {"asset", shaPool}, {"duration_ms", ms}}}));
  }
  void endsWhenMpvEnds(const std::string& role);
  void rebuildAroundSpots(bool inPause);
  void correctClockDuringATrack(base::Duration by);
};

// The pause between two spots of a block is shorter than the lead at which the pool gives way:
// the loop stops the player once and sleeps until the next spot, without the pool and its warning.
TEST_F(OutputLoopTest, APauseShorterThanThePoolsLeadIsWaitedOutQuietly) {
  a->Outputs().periods.emergencyLead = 1s;
  poolOfOne(60000);
  storeManifest(withSpots(json::array({item(uuid(1), shaA, 60000)}), 400, {"10:00"}));
  start();
  ASSERT_TRUE(waitFor([&] { return playsOf("ad").size() == 2; }));
  auto ads = playsOf("ad");
  EXPECT_EQ(ads[0].Result, "complete");
  EXPECT_EQ(ads[1].Result, "complete");
  EXPECT_GE(ads[1].StartedAt, at("2026-03-10T10:00:01.199Z"));  // after the spot and the pause
  EXPECT_EQ(countLines("schedule leaves the output silent: playing the emergency pool"), 0u) << allLines();
  EXPECT_TRUE(playsOf("emergency").empty());
  // Between the two spots: exactly one stop, nothing else asked of the player.
  auto p = PlayerOf("audio-main");
  std::lock_guard lk(p->mu);
  std::vector<std::string> between;
  bool in = false;
  for (const auto& c : p->calls) {
    if (c.op == "play" && c.arg == cache->Path(spotUK)) {
      in = true;
      continue;
    }
    if (c.op == "play" && c.arg == cache->Path(spotRU)) break;
    if (in && c.op != "position" && c.op != "volume") between.push_back(c.op);
  }
  EXPECT_EQ(between, std::vector<std::string>{"stop"});
}

// A PC without a working sound device: mpv answers every file with "no sound". The agent says
// why once, shows it in the status, and tries again calmly instead of restarting mpv and turning
// to the pool, which fails the same way.
TEST_F(OutputLoopTest, WithoutASoundOutputItSaysWhyOnceAndTriesAgainCalmly) {
  const std::string reason = "audio output initialization failed (ao/alsa: Playback open error: No such device)";
  a->Outputs().periods.noSoundRetry = 300ms;
  poolOfOne(60000);
  storeManifest(manifest(json::array({item(uuid(1), shaA, 600000)})));
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") != nullptr; }));
  auto p = PlayerOf("audio-main");
  {
    std::lock_guard lk(p->mu);
    p->noSoundDevice = reason;
  }
  ASSERT_TRUE(waitFor([&] { return a->Status().Snapshot().value("no_sound.audio-main", "") == reason; }));
  const auto first = std::chrono::steady_clock::now();
  const size_t before = p->ops("play").size();
  ASSERT_TRUE(waitFor([&] { return p->ops("play").size() >= before + 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 600ms) << "tried again at once";
  EXPECT_EQ(countLines("no sound output"), 1u);
  EXPECT_EQ(countLines("schedule leaves the output silent: playing the emergency pool"), 0u) << allLines();
  EXPECT_TRUE(playsOf("emergency").empty());
  EXPECT_TRUE(p->ops("restart").empty());
  ASSERT_FALSE(playsOf("music").empty());
  EXPECT_EQ(playsOf("music")[0].Result, "no_output");

  // A device that works again: the next try plays, and the status says nothing more.
  {
    std::lock_guard lk(p->mu);
    p->noSoundDevice.clear();
    p->idle = false;
  }
  ASSERT_TRUE(waitFor([&] { return !a->Status().Snapshot().contains("no_sound.audio-main"); }));
  EXPECT_EQ(countLines("sound output works again"), 1u);
}

// mpv ending in the middle of a play ends the play at once, with what was played until then,
// however far off the next tick of the watch is.
void OutputLoopTest::endsWhenMpvEnds(const std::string& role) {
  a->Outputs().periods.watchTick = 1h;  // only the exit can tell
  a->Outputs().periods.emergencyPause = 300ms;
  setNow(at("2026-03-10T10:00:00.000Z"));
  if (role == "music") {
    storeManifest(manifest(json::array({item(uuid(1), shaA, 3000)})));
  } else if (role == "ad") {
    storeManifest(withSpots(json::array({item(uuid(1), shaA, 60000)}), 3000, {"10:00"}));
  } else {
    poolOfOne(3000);
    storeManifest(withSpots(json::array(), 200, {"11:00"}));
  }
  start();
  ASSERT_TRUE(waitFor([&] {
    auto s = a->Outputs().PlayingSlot("audio-main");
    return s && playout::SlotRoleText(s->Role, s->RoleText) == role;
  }));
  auto p = PlayerOf("audio-main");
  ASSERT_TRUE(waitFor([&] { return !p->ops("play").empty(); }));
  std::this_thread::sleep_for(100ms);  // into the play, as the kills in the field came
  p->die();
  ASSERT_TRUE(waitFor([&] { return !playsOf(role).empty(); }));
  auto ev = playsOf(role)[0];
  EXPECT_EQ(ev.Result, "interrupted");
  EXPECT_GE(ev.PlayedMS, 100);
  EXPECT_LT(ev.PlayedMS, 1500);
  EXPECT_EQ(countLines("mpv ended during the play"), 1u);
  if (role == "emergency") {
    // The next pool item waits a moment: an mpv that ends at every file is not restarted in a loop.
    ASSERT_TRUE(waitFor([&] { return p->ops("play").size() >= 2; }));
    auto next = a->Outputs().PlayingSlot("audio-main");
    ASSERT_TRUE(next.has_value());
    EXPECT_GE(next->Start - ev.StartedAt, std::chrono::milliseconds(ev.PlayedMS) + 300ms);
  }
}

TEST_F(OutputLoopTest, AMusicTrackEndsWhenItsMpvEnds) { endsWhenMpvEnds("music"); }
TEST_F(OutputLoopTest, ASpotEndsWhenItsMpvEnds) { endsWhenMpvEnds("ad"); }
TEST_F(OutputLoopTest, APoolItemEndsWhenItsMpvEnds) { endsWhenMpvEnds("emergency"); }

// A rebuild that moves an ad block (here a new manifest: shorter tracks before it) while its
// first spot plays, or in the pause after it with nothing on air: each spot plays once, to its end.
void OutputLoopTest::rebuildAroundSpots(bool inPause) {
  // A soft block at 10:01 after tracks of 1.9 s starts at 10:01:00.8; after tracks of 1.7 s at
  // 10:01:01.2. Each spot lasts 2 s, 800 ms apart.
  json settings = {{"rotation.soft_slot_tolerance_s", 3}};
  auto m = [&](int64_t trackMS) {
    return withSpots(json::array({item(uuid(1), shaA, trackMS)}), 2000, {"10:01"}, false, settings);
  };
  setNow(at("2026-03-10T10:00:59.500Z"));
  storeManifest(m(1900));
  start();
  if (inPause) {
    ASSERT_TRUE(waitFor([&] { return playsOf("ad").size() == 1; }));
  } else {
    ASSERT_TRUE(waitFor([&] {
      auto s = a->Outputs().PlayingSlot("audio-main");
      return s && s->Role == playout::SlotRole::Ad;
    }));
  }
  storeManifest(m(1700));
  a->Outputs().Poke();
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") == 2; }));
  // The music after the block: a replay would have come before it.
  ASSERT_TRUE(waitFor([&] {
    auto s = a->Outputs().PlayingSlot("audio-main");
    return s && s->Role == playout::SlotRole::Music && s->Start >= at("2026-03-10T10:01:05Z");
  }));
  auto ads = playsOf("ad");
  ASSERT_EQ(ads.size(), 2u);
  EXPECT_EQ(ads[0].Asset, spotUK);
  EXPECT_EQ(ads[1].Asset, spotRU);
  for (const auto& ev : ads) {
    EXPECT_EQ(ev.Result, "complete");
    EXPECT_GE(ev.PlayedMS, 1900);
  }
}

TEST_F(OutputLoopTest, ARebuildWhileASpotPlaysNeitherCutsNorRepeatsIt) { rebuildAroundSpots(false); }
TEST_F(OutputLoopTest, ARebuildBetweenTwoSpotsRepeatsNeither) { rebuildAroundSpots(true); }

// A rebuild while mpv loads a music track keeps that track, even when the new plan would put
// another one in its place.
TEST_F(OutputLoopTest, ARebuildWhileATrackLoadsKeepsTheTrack) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(json::array({item(uuid(1), shaA, 2000)})));
  a->Given().newPlayer = [this](const std::string& id, bool) {
    auto p = std::make_shared<FakePlayer>(true);
    // mpv takes its time over the first file; meanwhile a new plan puts another track there.
    p->whileLoading = [this] {
      storeManifest(manifest(json::array({item(uuid(2), shaB, 2000)})));
      a->Outputs().Poke();
      EXPECT_TRUE(waitFor([&] { return countLines("timeline built") == 2; }));
    };
    std::lock_guard lk(mu);
    players[id] = p;
    return p;
  };
  start();
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }));
  auto first = playsOf("music")[0];
  EXPECT_EQ(first.Asset, shaA);
  EXPECT_EQ(first.Result, "complete");
  EXPECT_GE(first.PlayedMS, 1500);  // from the start of the load
}

// A correction of the agent's clock while a track plays, either way: the track plays on to where
// it really ends, is recorded with what it really played, and the schedule goes on right after.
// The rebuild that follows the correction comes only after the next track has started, as a slow
// one would: that track is still timed on the clock it was planned on, and the rebuild keeps it.
void OutputLoopTest::correctClockDuringATrack(base::Duration by) {
  setNow(at("2026-03-10T10:05:00.000Z"));  // open two minutes before and after
  storeManifest(manifest(json::array({item(uuid(1), shaA, 1500), item(uuid(2), shaB, 1500)})));
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") && !PlayerOf("audio-main")->ops("play").empty(); }));
  auto p = PlayerOf("audio-main");
  // A slow start (a sanitizer) joins the first track late, by this much, and the schedule runs
  // that late from then on: it is not the correction's.
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(p->ops("play")[0].offset);
  std::this_thread::sleep_for(300ms);
  const auto corrected = std::chrono::steady_clock::now();
  setNow(a->Now().Add(by));  // as the clock sync does, which then asks for a rebuild
  ASSERT_TRUE(waitFor([&] { return p->ops("play").size() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - corrected, 1000ms - late) << "the track was cut";
  EXPECT_LT(p->ops("play")[1].offset, 500ms) << "the next track did not start at its beginning";
  a->Outputs().Poke();
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") == 2; }));
  ASSERT_TRUE(waitFor([&] { return playsOf("music").size() >= 2; }));
  auto got = playsOf("music");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(got[i].Result, "complete");
    EXPECT_GE(got[i].PlayedMS, 1300 - late.count());
    EXPECT_LE(got[i].PlayedMS, 1500);
  }
  EXPECT_EQ(countLines("output idle before the end of its slot"), 0u) << allLines();
}

TEST_F(OutputLoopTest, ABackwardClockCorrectionKeepsTheOutputOnTheSchedule) { correctClockDuringATrack(-120s); }
TEST_F(OutputLoopTest, AForwardClockCorrectionLetsTheTrackEnd) { correctClockDuringATrack(120s); }

// Silence is the position standing still for a while of real time, whatever the agent's clock
// does meanwhile.
TEST_F(OutputLoopTest, SilenceIsTimedOnTheSteadyClock) {
  setNow(at("2026-03-10T10:05:00.000Z"));
  storeManifest(manifest(json::array({item(uuid(1), shaA, 600000)})));
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") && !PlayerOf("audio-main")->ops("play").empty(); }));
  auto p = PlayerOf("audio-main");
  // The position was seen moving before the clock goes back.
  ASSERT_TRUE(waitFor([&] { return p->ops("position").size() >= 2; }));
  {
    std::lock_guard lk(p->mu);
    p->frozen = true;
  }
  setNow(a->Now().Add(-120s));
  ASSERT_TRUE(waitFor([&] { return !p->ops("restart").empty(); }, 5s));
}

}  // namespace
}  // namespace agent_test
