/*
 * Runs the agent's playback against fake players and checks what they were asked to do and what
 * was recorded about each play. A playout test stores a manifest, calls start() and then polls
 * with waitFor until records, log lines or status show the expected result, because the output
 * loops run on their own threads. Clock, manifest and player settings therefore have to be in
 * place before start(). The maps and counters of the fixture are read under its mu, and a fake
 * player's fields under that player's own mu. The plain tests at the end call the output
 * signature, rebuild time and emergency pick functions directly, without an agent.
 */
#include "agent/playback/dayplan.h"
#include "agent/playback/emergency.h"
#include "agent/playback/output_loop.h"
#include "playout/records_json.h"
#include "playout_fixture.h"
#include "protocol/manifest.h"

namespace agent_test {
namespace {

using std::chrono::milliseconds;

// The cast drops the part below a millisecond, so 400.7 ms becomes 400. That is why the lower
// bounds on played time in the tests allow one millisecond less.
int64_t ms(base::Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

// Adds three cached files to the playout fixture. The tracks have different contents and so
// different hashes, which lets a test tell from the asset alone which of them was played.
class BroadcasterTest : public PlayoutTest {
 protected:
  std::string shaA, shaB, shaPool;
  void SetUp() override {
    // This override hides the base fixture's SetUp, so it has to be called here, and before the
    // files are put in the cache.
    PlayoutTest::SetUp();
    shaA = cached("track a");
    shaB = cached("track b");
    shaPool = cached("pool item");
  }
  // Two items of equal length make slot boundaries easy to work out: with len 1000, slot i starts
  // i seconds after the opening. A plan longer than both items goes round them again.
  json twoTracks(int64_t len) { return json::array({item(uuid(1), shaA, len), item(uuid(2), shaB, len)}); }
  // Keeps the order plays() gives, so index 0 is the first play of that role even when plays of
  // other roles lie in between. The result is a copy and does not change while a test looks at it.
  std::vector<protocol::PlayEvent> playsOf(const std::string& role) {
    std::vector<protocol::PlayEvent> out;
    for (auto& p : plays())
      if (p.Role == role) out.push_back(p);
    return out;
  }
};

// The clock starts 1.5 s before the 10:00 opening, so one run shows both the closed shop and the
// first three slots, which begin at 10:00:00, 10:00:01 and 10:00:02.
TEST_F(BroadcasterTest, PlaysSlotsInTimeAndRecordsEachPlay) {
  storeManifest(manifest(twoTracks(1000)));
  // Time enough before the opening to see the closed shop on a loaded machine.
  setNow(at("2026-03-10T09:59:58.500Z"));
  start();
  ASSERT_TRUE(waitFor([&] { return a->Status().Mode("audio-main") == agent::PlayMode::Closed; }));
  ASSERT_TRUE(waitFor([&] { return playsOf("music").size() >= 3; }));
  auto tl = a->Outputs().Timeline();
  auto got = playsOf("music");
  base::Time open = at("2026-03-10T10:00:00Z");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].Result, "complete");
    // Each play starts within its own slot and runs to the slot's planned end, never beyond.
    base::Time planned = open.Add(milliseconds(1000 * i));
    EXPECT_GE(got[i].StartedAt, planned) << i;
    EXPECT_LT(got[i].StartedAt, planned.Add(1000ms)) << i;
    // A late start shortens the play instead of moving its end. A start 30 ms into the slot must
    // give at least 1000 - 30 - 1 = 969 ms, the last 1 being for rounding.
    EXPECT_GE(got[i].PlayedMS, 1000 - ms(got[i].StartedAt - planned) - 1) << i;
    EXPECT_LE(got[i].PlayedMS, 1000) << i;
    EXPECT_EQ(got[i].OutputID, "audio-main");
    EXPECT_TRUE(got[i].WithSound);
  }
  EXPECT_NE(got[0].Asset, got[1].Asset);
  auto p = PlayerOf("audio-main");
  auto playsAsked = p->ops("play");
  ASSERT_GE(playsAsked.size(), 3u);
  // The player is given the path of the file in the cache, and the recorded asset must be the hash
  // of that same file.
  EXPECT_EQ(playsAsked[0].arg, cache->Path(got[0].Asset));
  EXPECT_LT(playsAsked[0].offset, milliseconds(1000));
  // One plan covers all three slots: moving from slot to slot asks for no rebuild.
  EXPECT_EQ(countLines("timeline built"), 1u);
}

// The initial fill stores a file every few milliseconds and asks for a rebuild each time: a burst
// of requests makes one rebuild, after the gap since the last one.
TEST_F(BroadcasterTest, ABurstOfRebuildRequestsMakesOneRebuild) {
  // Has to be set before start(), so that the gap already holds for the first build.
  a->Outputs().periods.rebuildGap = 400ms;
  storeManifest(manifest(twoTracks(60000)));
  start();
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") == 1; }));
  // Taken when polling sees the log line, which is somewhat after the build itself. The check
  // below therefore asks for only 200 ms of the 400 ms gap.
  const auto first = std::chrono::steady_clock::now();
  // Twenty requests 5 ms apart take about 100 ms, which normally falls well inside the gap, so
  // they should all be covered by the one rebuild at its end.
  for (int i = 0; i < 20; ++i) {
    a->Outputs().Poke();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") == 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - first, 200ms) << "rebuilt before the gap";
  // Nothing asks for more: no second rebuild follows for the requests the first one covered.
  std::this_thread::sleep_for(1200ms);
  // The wait above lasts three gaps of 400 ms, so a request left over from the burst would have
  // produced a third line by now.
  EXPECT_EQ(countLines("timeline built"), 2u);
}

TEST_F(BroadcasterTest, ARunningSlotIsJoinedAtItsOffset) {
  // The agent starts 600 ms into the first slot of 1500 ms, so the track has to be entered in the
  // middle and not from its beginning.
  setNow(at("2026-03-10T10:00:00.600Z"));
  storeManifest(manifest(twoTracks(1500)));
  start();
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }));
  auto p = PlayerOf("audio-main");
  auto first = p->ops("play").at(0);
  // Starting up takes time as well, so the offset may be later than 600 ms, but it has to stay
  // inside the slot.
  EXPECT_GE(first.offset, milliseconds(600));
  EXPECT_LT(first.offset, milliseconds(1500));
  auto ev = playsOf("music").at(0);
  EXPECT_EQ(ev.Result, "complete");
  EXPECT_GE(ev.StartedAt, at("2026-03-10T10:00:00.600Z"));  // the joining time, not the planned start
  // Joined at 10:00:00.650, for example, the play must last at least 1500 - 650 - 1 = 849 ms.
  EXPECT_GE(ev.PlayedMS, 1500 - ms(ev.StartedAt - at("2026-03-10T10:00:00Z")) - 1);  // the rest of the slot
  EXPECT_LE(ev.PlayedMS, 1500);
}

// The file has to be in the cache when the plan is built and gone when its slot comes; otherwise
// the test would not reach the check made at play time.
TEST_F(BroadcasterTest, AMissingFileIsRecordedAndItsTimeFilledFromThePool) {
  std::string gone = cached("deleted after the plan was built");
  storeManifest(manifest(json::array({item(uuid(1), gone, 1000)})));
  // Only the first entry can be played, as the second names a file that was never cached. Its 60 s
  // are far longer than a slot, so the end of the slot decides when the pool play stops.
  storePool(json::array({{{"item_id", uuid(9)}, {"asset", shaPool}, {"duration_ms", 60000}},
                         {{"item_id", uuid(8)}, {"asset", base::Sha256Hex("not cached")}, {"duration_ms", 1000}}}));
  start();
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") == 1; }));
  // Removed from the disk behind the cache's back, so the index still lists the file until the
  // output tries to play it.
  fs::remove(cache->Path(gone));
  ASSERT_TRUE(waitFor([&] { return playsOf("emergency").size() >= 2; }));
  EXPECT_FALSE(cache->Has(gone));  // dropped from the index, so the next plan leaves it out
  auto missing = playsOf("music").at(0);
  EXPECT_EQ(missing.Result, "missing");
  EXPECT_EQ(missing.PlayedMS, 0);
  EXPECT_TRUE(missing.WithSound);
  // Each pool play fills the rest of one missing slot and ends with it.
  auto pool = playsOf("emergency");
  EXPECT_EQ(pool[0].Asset, shaPool);
  EXPECT_FALSE(pool[0].CampaignID.has_value());
  // A pool play cut by the end of the slot it fills still counts as complete, though the item
  // itself is 60 s long.
  EXPECT_EQ(pool[0].Result, "complete");
  EXPECT_LE(pool[0].PlayedMS, 1000);
  // The pool has been played at least twice by now, yet the warning comes once for the whole
  // silence and not once per slot. When the check fails, the lambda adds the captured log to the
  // message.
  EXPECT_EQ(countLines("schedule leaves the output silent: playing the emergency pool"), 1u) << [&] {
    std::lock_guard lk(mu);
    std::string all;
    for (auto& l : lines) all += l + "\n";
    return all;
  }();
}

// With no pool stored, the remainder of the skipped slot stays silent, which shows up as the idle
// mode and a stop sent to the player.
TEST_F(BroadcasterTest, ASkippedTrackIsRecordedAndItsTimeFilled) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(twoTracks(3000)));
  start();
  // SkipMusic acts on what is on air, so a slot must be playing first. With one output playing
  // music it returns 1.
  ASSERT_TRUE(waitFor([&] { return a->Outputs().PlayingSlot("audio-main").has_value(); }));
  EXPECT_EQ(a->Outputs().SkipMusic(), 1);
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }));
  EXPECT_EQ(playsOf("music")[0].Result, "skipped");
  ASSERT_TRUE(waitFor([&] { return a->Status().Mode("audio-main") == agent::PlayMode::Idle; }));  // no pool: silence
  EXPECT_FALSE(PlayerOf("audio-main")->ops("stop").empty());
}

// The player stays silent through both restarts, so the loop has to give the play up: 3 plays, 2
// restarts, 1 interrupted record.
TEST_F(BroadcasterTest, ASilentOutputIsRestartedTwiceThenGivenUp) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(twoTracks(5000)));
  realPlayers = true;
  start();
  // The player is made by the running agent, so PlayerOf gives null until then.
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") != nullptr; }));
  auto p = PlayerOf("audio-main");
  {
    std::lock_guard lk(p->mu);
    p->frozen = true;
  }
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }));
  EXPECT_EQ(playsOf("music")[0].Result, "interrupted");
  EXPECT_EQ(p->ops("restart").size(), 2u);
  auto replays = p->ops("play");
  ASSERT_EQ(replays.size(), 3u);  // the first play and one replay after each restart
  // The clock runs on during the silence, so each replay enters the track further in. A replay
  // from an old offset would run past the end of the slot.
  EXPECT_GT(replays[1].offset, replays[0].offset);
  EXPECT_GT(replays[2].offset, replays[1].offset);
  EXPECT_EQ(countLines("silence on the output: restarting mpv"), 2u);
  EXPECT_EQ(countLines("output stays silent after restarting mpv"), 1u);
  // Two of the three events led to a restart, and the third made the loop give up.
  EXPECT_EQ(a->Status().Snapshot()["silence_events"]["audio-main"], 3);
}

// Unlike the player in the test before, this one recovers at its first restart. The interruption
// must then leave a single complete record and not an interrupted one followed by another play.
TEST_F(BroadcasterTest, ARestartThatBringsSoundBackKeepsThePlay) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(twoTracks(1200)));
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") != nullptr; }));
  auto p = PlayerOf("audio-main");
  {
    // Both flags change under one hold of the lock. Otherwise the loop could find the player hung
    // and restart it before healOnRestart is set, and the count of one restart would fail.
    std::lock_guard lk(p->mu);
    p->hung = true;
    p->healOnRestart = true;
  }
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }));
  EXPECT_EQ(playsOf("music")[0].Result, "complete");
  EXPECT_EQ(p->ops("restart").size(), 1u);
}

// An idle player has nothing left to play, which is not the same as silence during a play: the
// loop ends the record as interrupted and tries no restart.
TEST_F(BroadcasterTest, AnIdlePlayerEndsThePlayWithoutRestarts) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(twoTracks(3000)));
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") != nullptr; }));
  auto p = PlayerOf("audio-main");
  {
    std::lock_guard lk(p->mu);
    p->idle = true;
  }
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }));
  EXPECT_EQ(playsOf("music")[0].Result, "interrupted");
  EXPECT_TRUE(p->ops("restart").empty());
  EXPECT_EQ(countLines("output idle before the end of its slot"), 1u);
}

// The slots still run by the clock when no real player is there, so the records keep coming, but
// they say no_output and the player is never told to play.
TEST_F(BroadcasterTest, WithoutARealPlayerSlotsAreTimedAndRecordedNoOutput) {
  realPlayers = false;
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(twoTracks(1000)));
  start();
  ASSERT_TRUE(waitFor([&] { return playsOf("music").size() >= 2; }));
  for (const auto& ev : playsOf("music")) EXPECT_EQ(ev.Result, "no_output");
  EXPECT_TRUE(PlayerOf("audio-main")->ops("play").empty());
}

// Compares two changes to the screen output. The orientation leaves the output signature alone and
// keeps the players; the sound policy is part of the signature and replaces them.
TEST_F(BroadcasterTest, ARebuildKeepsPlayersUnlessTheOutputsChange) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  auto m = manifest(twoTracks(60000));
  m["outputs"] = json::array({{{"id", "audio-main"}, {"kind", "audio"}}, {{"id", "screen"}, {"kind", "display"}}});
  storeManifest(m);
  start();
  ASSERT_TRUE(waitFor([&] { return a->Outputs().PlayingSlot("audio-main").has_value(); }));
  // The track lasts 60 s, so the slot seen by the wait is still on air at this second call and the
  // optional holds a value.
  auto onAir = *a->Outputs().PlayingSlot("audio-main");
  m["outputs"][1]["orientation"] = "portrait";  // shapes the plan, not the players
  storeManifest(m);
  a->Outputs().Poke();
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") == 2; }));
  // The outputs are synced after the build and before the loop waits again.
  ASSERT_TRUE(waitFor([&] { return a->Wake().rebuildNow.Waiting(); }));
  {
    std::lock_guard lk(mu);
    // One player for each of the two outputs, and none added by the rebuild.
    EXPECT_EQ(made, 2);
  }
  // The running track stays in the new plan and keeps playing.
  EXPECT_EQ(a->Outputs().PlayingSlot("audio-main"), onAir);
  EXPECT_TRUE(playsOf("music").empty());

  // The change concerns the screen only, yet every output is started again: the 2 players made so
  // far and 2 new ones give 4, and the music on audio-main is cut.
  m["outputs"][1]["video_sound_policy"] = "duck_music";
  storeManifest(m);
  a->Outputs().Poke();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return made == 4;
  }));
  // The play cut by the new generation is recorded as interrupted.
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }));
  EXPECT_EQ(playsOf("music")[0].Result, "interrupted");
}

// The players of the last plan's outputs start at the next run before its manifest is read.
TEST_F(BroadcasterTest, TheLastPlansOutputsStartTheNextRunsPlayers) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  auto m = manifest(twoTracks(60000));
  m["outputs"] = json::array({{{"id", "audio-main"}, {"kind", "audio"}}, {{"id", "screen"}, {"kind", "display"}}});
  storeManifest(m);
  start();
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") == 1; }));
  stop();
  auto stored = store->Get("outputs");
  // The outer check says that the read worked, the inner one that a value is stored.
  ASSERT_TRUE(stored && *stored);
  // The stored text must be exactly the outputs planned from the same manifest, since the next run
  // starts its players from it.
  EXPECT_EQ(**stored, playout::ToJSON(agent::PlanOutputs(*protocol::DecodeManifest(m.dump()))).dump());

  // A manifest that no longer decodes: only the stored outputs can have named the players.
  ASSERT_TRUE(store->Set("manifest", "{not json"));
  // Drops the manifest held in memory, which could otherwise still name the outputs although the
  // stored text is broken.
  a->Manifests().Forget();
  {
    std::lock_guard lk(mu);
    // Removes the players of the first run, so that the wait below can be met only by players made
    // in the second.
    players.clear();
  }
  // Has to come before start(), as the stored outputs are what the second run begins with.
  a->Outputs().LoadStoredOutputs();
  ctx = a->Stopping().WithCancel();
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("screen") != nullptr && PlayerOf("audio-main") != nullptr; }));
}

// The slot has nearly 60 s to go, so a play that ends within the 2 s limit can only have been
// ended by the rebuild.
TEST_F(BroadcasterTest, ARebuildThatDropsThePlayingSlotEndsItAtOnce) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(twoTracks(60000)));
  start();
  ASSERT_TRUE(waitFor([&] { return a->Outputs().PlayingSlot("audio-main").has_value(); }));
  // The manifest has to go from both the store and the memory, or the rebuild would find it again
  // and keep the slot.
  ASSERT_TRUE(store->Delete("manifest"));
  a->Manifests().Forget();  // as a reset or a refused token does
  a->Outputs().Poke();
  ASSERT_TRUE(waitFor([&] { return !playsOf("music").empty(); }, 2s));
  EXPECT_EQ(playsOf("music")[0].Result, "interrupted");
  ASSERT_TRUE(waitFor([&] { return a->Status().Mode("audio-main") == agent::PlayMode::Closed; }));
  // With no manifest the agent falls back to a single audio output, so there is still an output to
  // report as closed.
  EXPECT_EQ(a->Outputs().OutputsSignature(), "audio-main/audio/");
}

TEST_F(BroadcasterTest, VolumeFollowsStoredVolumeRoleAndMute) {
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(manifest(twoTracks(60000), {{"audio.volume", 60}}));
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") != nullptr; }));
  auto p = PlayerOf("audio-main");
  auto volume = [&] {
    std::lock_guard lk(p->mu);
    return p->volume;
  };
  ASSERT_TRUE(waitFor([&] { return volume() == 60; }));
  // The stored volume for this output takes precedence over the 60 from the manifest, and
  // PokeVolume makes the loop look at it.
  ASSERT_TRUE(store->Set("volume.audio-main", "45"));
  a->Outputs().PokeVolume();
  ASSERT_TRUE(waitFor([&] { return volume() == 45; }));
  // The mute is measured on the agent's clock, not the machine's.
  a->Status().SetMutedUntil(a->Now().Add(std::chrono::hours(1)));
  ASSERT_TRUE(waitFor([&] { return volume() == 0; }));
  // An empty time lifts the mute. The volume returns to the stored 45 and not to the manifest's
  // 60.
  a->Status().SetMutedUntil({});
  ASSERT_TRUE(waitFor([&] { return volume() == 45; }));
  // Only changes are sent: a pass that finds the volume unchanged sends nothing.
  ASSERT_TRUE(waitFor([&] { return a->Outputs().VolumeIdle("audio-main"); }));
  // Counted only once the loop is idle, as a send still under way from the unmute could pass for
  // one caused by the poke. The second wait lets the pass after the poke finish before the counts
  // are compared.
  size_t sent = p->ops("volume").size();
  a->Outputs().PokeVolume();
  ASSERT_TRUE(waitFor([&] { return a->Outputs().VolumeIdle("audio-main"); }));
  EXPECT_EQ(p->ops("volume").size(), sent);
}

// With the periodic look pushed out of reach, only a duck overlay's edges and the mute's end can
// change the volume after the rebuild's poke: the loop must wake for each of them by itself.
TEST_F(BroadcasterTest, VolumeWakesForDuckEdgesAndTheMuteEnd) {
  // Set before start(), so that the loop does not first wait by the usual period.
  a->Outputs().periods.volumeLook = std::chrono::hours(1);
  std::string spot = cached("spot");
  auto m = manifest(twoTracks(60000), {{"audio.volume", 60}});
  // The music is lowered on audio-main because of what plays on another output: duck_music on the
  // screen, together with a spot that has sound, puts a duck overlay on the music's output.
  m["outputs"] = json::array({{{"id", "audio-main"}, {"kind", "audio"}},
                              {{"id", "screen"}, {"kind", "display"}, {"video_sound_policy", "duck_music"}}});
  json video = {{"id", uuid(50)},
                {"kind", "video"},
                {"role", "ad"},
                {"duration_ms", 1000},
                {"has_audio", true},
                {"renditions", json::array({{{"profile", "video-720p"}, {"asset", spot}, {"duration_ms", 1000}}})}};
  // A spot every 15 minutes guarantees a duck overlay later in the plan, so the test can look for
  // its time instead of assuming one.
  m["campaigns"] =
      json::array({{{"id", uuid(60)},
                    {"advertiser", "Shop"},
                    {"schedule", {{"type", "every"}, {"every_minutes", 15}}},
                    {"creatives", json::array({{{"target", "display"}, {"variants", json::array({video})}}})}}});
  storeManifest(m);
  setNow(at("2026-03-10T10:00:00Z"));
  start();
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") != nullptr; }));
  auto p = PlayerOf("audio-main");
  auto volume = [&] {
    std::lock_guard lk(p->mu);
    return p->volume;
  };
  ASSERT_TRUE(waitFor([&] { return volume() == 60; }));
  // The players start while the first plan is made: the plan is read once it is built.
  ASSERT_TRUE(waitFor([&] { return countLines("timeline built") >= 1; }));
  std::optional<base::Time> duck;
  // Finds the earliest duck overlay on the music output that is still ahead. Overlays already
  // begun are passed over, as their first edge could no longer be seen.
  for (const auto& o : a->Outputs().Timeline().Overlays) {
    if (o.Output == "audio-main" && o.Kind == playout::OverlayKind::Duck && o.Start > a->Now() &&
        (!duck || o.Start < *duck))
      duck = o.Start;
  }
  ASSERT_TRUE(duck) << "the plan holds no duck overlay for the music";
  // Shortly before the spot, as a clock correction would move the agent; the margins leave a slow
  // (sanitizer) build time to rebuild before the spot starts and to see it while it lasts.
  setNow(duck->Add(-1s));
  a->Outputs().Poke();
  // The first wait needs a wake at the start of the overlay and the second one at its end.
  ASSERT_TRUE(waitFor([&] { return volume() == 38; }));
  ASSERT_TRUE(waitFor([&] { return volume() == 60; }));
  // Nothing pokes the loop when these 300 ms are over, so the return to 60 shows that it wakes for
  // the end of the mute.
  a->Status().SetMutedUntil(a->Now().Add(300ms));
  ASSERT_TRUE(waitFor([&] { return volume() == 0; }));
  ASSERT_TRUE(waitFor([&] { return volume() == 60; }));
}

// The player refuses its first two volume commands, so the loop has to keep trying instead of
// taking the volume as set.
TEST_F(BroadcasterTest, AFailedVolumeIsSentAgain) {
  realPlayers = true;
  storeManifest(manifest(twoTracks(60000)));
  // The factory is replaced before start(), and failVolume is set before the player can be reached
  // by other threads. The map shares the player with the agent, so the test can inspect it while
  // it runs.
  a->Given().newPlayer = [this](const std::string& id, bool) {
    auto p = std::make_shared<FakePlayer>(true);
    p->failVolume = 2;
    std::lock_guard lk(mu);
    players[id] = p;
    return p;
  };
  start();
  // Two failed sends and one that can succeed make three.
  ASSERT_TRUE(waitFor([&] { return PlayerOf("audio-main") && PlayerOf("audio-main")->ops("volume").size() >= 3; }));
  auto p = PlayerOf("audio-main");
  std::lock_guard lk(p->mu);
  EXPECT_EQ(p->volume, 60);
}

// Calls the single step ApplyAudioDevice on a loop built by hand, with no agent running, so each
// case sees exactly one pass.
TEST_F(BroadcasterTest, TheChosenDeviceIsAppliedOnlyWhenPresent) {
  struct Case {
    const char* name;
    const char* chosen;
    std::string listErr;
    const char* wantDevice;   // sent to the player; null when none
    const char* wantMissing;  // status entry; null when absent
    const char* wantWarning;
  } cases[] = {
      {"auto", "auto", "", nullptr, nullptr, nullptr},
      {"present", "alsa/front", "", "alsa/front", nullptr, nullptr},
      {"gone", "alsa/usb", "", nullptr, "alsa/usb", "chosen audio device is gone: using the default"},
      {"list fails", "alsa/front", "mpv get_property: no reply in 5s", nullptr, nullptr, "list audio devices"},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<FakePlayer>(true);
    p->devices = {{"auto", "Autoselect"}, {"alsa/front", "Front"}};
    p->devicesErr = c.listErr;
    ASSERT_TRUE(store->Set("audio_device.audio-main", c.chosen));
    // An old entry is planted first. Its absence afterwards then proves that the step cleared it,
    // and not merely that it never wrote one.
    a->Status().Set("audio_device_missing.audio-main", "stale");
    // The captured log is shared by all cases, so only the increase counts.
    size_t warnsBefore = c.wantWarning ? countLines(c.wantWarning) : 0;
    agent::OutputLoop(a->Outputs(), p, std::make_shared<base::WakeQueue>(), makeOutput("audio-main", "audio"))
        .ApplyAudioDevice();
    auto sent = p->ops("device");
    if (c.wantDevice) {
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].arg, c.wantDevice) << c.name;
    } else {
      EXPECT_TRUE(sent.empty()) << c.name;
    }
    auto status = a->Status().Snapshot();
    // A list that could not be read says nothing about whether the device is there, so the status
    // entries are compared only when the list was read.
    if (c.listErr.empty()) {
      if (c.wantMissing) {
        EXPECT_EQ(status["audio_device_missing.audio-main"], c.wantMissing) << c.name;
      } else {
        EXPECT_FALSE(status.contains("audio_device_missing.audio-main")) << c.name;
      }
      EXPECT_EQ(status["audio_devices"].size(), 2u) << c.name;
    }
    if (c.wantWarning) {
      EXPECT_EQ(countLines(c.wantWarning), warnsBefore + 1) << c.name;
    }
  }
}

// Every case is compared with the same base list. Players are replaced when the signature differs,
// so a field missing from it can change without interrupting playback.
TEST(OutputSignature, OnlyIDKindAndSoundPolicyRestartOutputs) {
  using O = playout::Output;
  std::vector<O> base{makeOutput("b", "display", "", "landscape"), makeOutput("a", "audio")};
  struct Case {
    const char* name;
    std::vector<O> outs;
    bool restarts;
  } cases[] = {
      {"same", base, false},
      {"other order", {base[1], base[0]}, false},
      {"orientation", {makeOutput("b", "display", "", "portrait"), base[1]}, false},
      {"profile", {makeOutput("b", "display", "", "landscape", "720p"), base[1]}, false},
      {"sound policy", {makeOutput("b", "display", "duck_music"), base[1]}, true},
      {"kind", {makeOutput("b", "audio"), base[1]}, true},
      {"one more", {base[0], base[1], makeOutput("c", "audio")}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::outputSignature(c.outs) != agent::outputSignature(base), c.restarts) << c.name;
  }
  // The base list holds b before a, so this also shows the sorting by id that makes the order of
  // outputs irrelevant. An empty sound policy leaves the last slash with nothing after it.
  EXPECT_EQ(agent::outputSignature(base), "a/audio/,b/display/");
  EXPECT_EQ(agent::outputSignature(agent::outputsOf({})), "audio-main/audio/");
}

// Midnight is that of the zone: 21:30Z on 10 March is 23:30 in Kyiv at UTC+2, so the next midnight
// is 22:00Z. On 29 March the clocks have moved to UTC+3 and it is 21:00Z. A time exactly at
// midnight gives the following one.
TEST(NextRebuild, OneSecondAfterTheNextLocalMidnight) {
  struct Case {
    const char* now;
    const char* zone;
    const char* want;
  } cases[] = {
      {"2026-03-10T12:00:00Z", "UTC", "2026-03-11T00:00:01Z"},
      {"2026-03-10T23:59:59Z", "UTC", "2026-03-11T00:00:01Z"},
      {"2026-03-10T00:00:00Z", "UTC", "2026-03-11T00:00:01Z"},
      {"2026-03-10T21:30:00Z", "Europe/Kyiv", "2026-03-10T22:00:01Z"},  // 23:30 there
      {"2026-03-29T12:00:00Z", "Europe/Kyiv", "2026-03-29T21:00:01Z"},  // summer time since 03:00
  };
  for (const auto& c : cases) {
    auto zone = *base::LoadZone(c.zone);
    EXPECT_EQ(agent::nextRebuildAt(*base::ParseRFC3339(c.now), zone), *base::ParseRFC3339(c.want)) << c.now << c.zone;
  }
}

TEST(EmergencyPick, NeverTheSameItemTwiceWhenThereIsAnother) {
  using E = agent::EmergencyEntry;
  std::vector<E> two{{"a", "", "x", 1}, {"b", "", "y", 1}};
  std::vector<E> sameTwice{{"a", "", "x", 1}, {"a", "", "x", 1}};
  std::vector<E> one{{"a", "", "x", 1}};
  size_t k = 0;
  // A chooser without randomness: k counts up over all calls, and the remainder keeps the index
  // below n.
  auto cycle = [&](size_t n) { return k++ % n; };
  std::string prev;
  for (int i = 0; i < 50; ++i) {
    // In the first round prev is empty and matches no item; from then on it holds the item picked
    // just before.
    const auto& e = agent::pickEmergency(two, prev, cycle);
    EXPECT_NE(e.ItemID, prev);
    prev = e.ItemID;
  }
  // A pool naming one item, once or twice, plays it again and again.
  EXPECT_EQ(agent::pickEmergency(sameTwice, "a", cycle).ItemID, "a");
  EXPECT_EQ(agent::pickEmergency(one, "a", cycle).ItemID, "a");
}

}  // namespace
}  // namespace agent_test
