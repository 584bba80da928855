// The remote commands on a running broadcaster whose players record what they are asked, with a
// real state store and cache, and the fake server taking the screenshots.
#include <gmock/gmock.h>

#include "agent/commands/commands.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "playout_fixture.h"

namespace agent_test {
namespace {

// Passed with every command run here. The screenshot test finds it again in the upload path and in
// the name of the temporary file.
constexpr const char* kCmdID = "1b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d";
constexpr const char* kPlayerID = "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f";

// Starts a broadcaster with two sound outputs and two displays before each test. Commands go
// through run, and the tests then look at the fake players, the store and the fake server for the
// effects.
class CommandTest : public PlayoutTest {
 protected:
  fakes::FakeServer server;
  // Owned here, while the agent gets the bare pointer in SetUp. It has to stay alive as long as
  // commands can run.
  std::unique_ptr<client::Client> cl;

  void SetUp() override {
    PlayoutTest::SetUp();
    cl = std::make_unique<client::Client>(server.URL() + "/", client::Options{2s});
    a->Given().client = cl.get();
    // The upload of a screenshot sends this token as its Bearer value, and show_id prints the
    // player id stored next.
    ASSERT_TRUE(store->Set("device_token", "tok-1"));
    ASSERT_TRUE(store->Set("player_id", kPlayerID));
    storeManifest(withOutputs(json::object()));
    start();
    // Players are made on another thread, so the count is read under the lock. Waiting for all
    // four lets a test call PlayerOf for any of the outputs straight away.
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lk(mu);
      return made == 4;
    }));
  }

  // The sound outputs are listed with audio-main first, but the commands answer in sorted order,
  // where audio-2 comes first. The expected lists in the tests below rely on that difference.
  json withOutputs(json settings) {
    auto m = manifest(json::array(), std::move(settings));
    m["outputs"] = json::array({{{"id", "audio-main"}, {"kind", "audio"}},
                                {{"id", "audio-2"}, {"kind", "audio"}},
                                {{"id", "screen"}, {"kind", "display"}},
                                {{"id", "screen-b"}, {"kind", "display"}}});
    return m;
  }

  // Runs one command and returns its result as JSON. The result is dumped and parsed again, so the
  // tests compare the text form a receiver would get rather than the agent's own object.
  json run(const std::string& name, json args = json::object(), bool* okOut = nullptr) {
    auto r = agent::runCommand(*a, base::Context::Background(), name, base::AnyJSON(args), *base::UUID::Parse(kCmdID));
    if (okOut) *okOut = r.ok;
    auto got = json::parse(r.result.Dump());
    // Failures and only failures carry an error code.
    EXPECT_EQ(r.ok, !got.contains("error")) << name << " " << got;
    return got;
  }

  // Looks in the agent's directory itself, not below it, for files with the prefix that screenshot
  // files carry.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with("screenshot-")) out.push_back(e.path().string());
    return out;
  }
};

// A value is cut to a whole number and held between the minimum and the maximum. Limits of the
// wrong type fall back to the default, so a maximum of "loud" acts as 100 and 1e300 ends there.
TEST_F(CommandTest, SetVolumeClampsWithTheMaximumWinning) {
  struct Case {
    json settings;
    json args;
    json result;
  };
  // Displays and ids that are not text get the same answer, which names the sound outputs that
  // could have been chosen.
  const json unknown = {{"error", "unknown_output"}, {"outputs", {"audio-2", "audio-main"}}};
  // With a minimum of 80.5 above a maximum of 60, the value 70 ends at 60 and is reported as
  // clamped. Cutting a fraction is not clamping: 40.9 gives 40 with clamped false.
  const Case cases[] = {
      {{}, {{"output", "audio-main"}, {"value", 150}}, {{"volume", 100}, {"clamped", true}}},
      {{}, {{"output", "audio-main"}, {"value", 40.9}}, {{"volume", 40}, {"clamped", false}}},
      {{{"audio.volume_min", 30}}, {{"output", "audio-main"}, {"value", 10}}, {{"volume", 30}, {"clamped", true}}},
      {{{"audio.volume_min", 80.5}, {"audio.volume_max", 60}},
       {{"output", "audio-main"}, {"value", 70}},
       {{"volume", 60}, {"clamped", true}}},
      {{{"audio.volume_max", "loud"}},
       {{"output", "audio-main"}, {"value", 1e300}},
       {{"volume", 100}, {"clamped", true}}},
      {{}, {{"output", "audio-main"}, {"value", "55"}}, {{"volume", 0}, {"clamped", false}}},  // wrong type: 0
      {{}, {{"output", "screen"}, {"value", 50}}, unknown},
      {{}, {{"output", 7}, {"value", 50}}, unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + " " + c.settings.dump());
    // A known volume from before the command, so that a refused command can be seen to leave it
    // alone.
    ASSERT_TRUE(store->Set("volume.audio-main", "12"));
    storeManifest(withOutputs(c.settings));
    EXPECT_EQ(run("set_volume", c.args), c.result);
    auto stored = store->Get("volume.audio-main");
    ASSERT_TRUE(stored);
    // The store holds the volume after clamping as plain digits, such as "100" for a requested
    // 150.
    EXPECT_EQ(**stored, c.result.contains("volume") ? c.result["volume"].dump() : "12");
  }
  // The volume loop takes the stored value at once.
  storeManifest(withOutputs({{"audio.volume_max", 100}}));
  run("set_volume", {{"output", "audio-2"}, {"value", 33}});
  // The command returns before the player has changed, because the volume loop applies the value
  // on its own thread; hence the wait.
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lk(PlayerOf("audio-2")->mu);
    return PlayerOf("audio-2")->volume == 33;
  }));
}

// A switch has two effects, checked apart: the player is asked to change device, and the choice is
// stored under audio_device. plus the output id. Without an output in the arguments, both sound
// outputs are switched.
TEST_F(CommandTest, SelectAudioDevice) {
  for (const auto& id : {"audio-main", "audio-2"}) {
    auto p = PlayerOf(id);
    std::lock_guard lk(p->mu);
    p->devices = {{"auto", "Default"}, {"alsa/hw:1", "USB speakers"}};
  }
  // Set after the output loop's own device step, which clears it too.
  for (const auto& id : {"audio-main", "audio-2"})
    ASSERT_TRUE(waitFor([&] { return !PlayerOf(id)->ops("devices").empty(); }));
  // A mark left by an earlier missing device. A successful selection has to remove it, which is
  // checked after the loop.
  a->Status().Set("audio_device_missing.audio-main", "alsa/gone");
  const json devices = {{{"name", "auto"}, {"description", "Default"}},
                        {{"name", "alsa/hw:1"}, {"description", "USB speakers"}}};
  struct Case {
    json args;
    std::function<void()> setup;
    json result;
    // Differs from the stored list when a player refuses: it was asked, but its choice is not
    // kept.
    std::vector<std::string> changed;  // outputs whose player was asked to switch
    std::vector<std::string> stored;   // outputs whose choice was stored
  };
  // Builds a setup step that puts an error text into the chosen field of one fake player. The step
  // runs later, after the loop has cleared the errors of the case before.
  auto fault = [this](const char* id, std::string FakePlayer::*field, const char* err) {
    return [this, id, field, err] {
      auto p = PlayerOf(id);
      std::lock_guard lk(p->mu);
      (*p).*field = err;
    };
  };
  // The part-way case depends on the sorted order. audio-2 is switched and stored first, then
  // audio-main is asked and refuses, so the stored list holds audio-2 alone and the command
  // reports device_failed.
  const Case cases[] = {
      {{{"device", "alsa/hw:1"}, {"output", "audio-main"}},
       nullptr,
       {{"device", "alsa/hw:1"}, {"outputs", {"audio-main"}}},
       {"audio-main"},
       {"audio-main"}},
      {{{"device", "alsa/hw:1"}},
       nullptr,
       {{"device", "alsa/hw:1"}, {"outputs", {"audio-2", "audio-main"}}},
       {"audio-2", "audio-main"},
       {"audio-2", "audio-main"}},
      {{{"device", "alsa/hw:9"}}, nullptr, {{"error", "unknown_device"}, {"devices", devices}}, {}, {}},
      {{{"device", "alsa/hw:1"}, {"output", "screen"}},
       nullptr,
       {{"error", "unknown_output"}, {"outputs", {"audio-2", "audio-main"}}},
       {},
       {}},
      {{{"device", "alsa/hw:1"}, {"output", "audio-main"}},
       fault("audio-main", &FakePlayer::devicesErr, "mpv: broken"),
       {{"error", "no_output"}, {"detail", "mpv: broken"}},
       {},
       {}},
      // A failure part-way leaves the outputs before it changed.
      {{{"device", "alsa/hw:1"}},
       fault("audio-main", &FakePlayer::deviceErr, "mpv: refused"),
       {{"error", "device_failed"}, {"detail", "mpv: refused"}},
       {"audio-2", "audio-main"},
       {"audio-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    for (const auto& id : {"audio-main", "audio-2"}) {
      auto p = PlayerOf(id);
      std::lock_guard lk(p->mu);
      // The recorded calls go too, since the counts below are meant for one command.
      p->calls.clear();
      p->devicesErr = p->deviceErr = "";
    }
    // Removes the choices stored by the case before, which would otherwise look like a result of
    // this one.
    ASSERT_TRUE(store->DeletePrefix("audio_device."));
    if (c.setup) c.setup();
    EXPECT_EQ(run("select_audio_device", c.args), c.result);
    auto has = [](const std::vector<std::string>& v, const std::string& id) {
      return std::find(v.begin(), v.end(), id) != v.end();
    };
    for (const std::string id : {"audio-main", "audio-2"}) {
      EXPECT_EQ(PlayerOf(id)->ops("device").size(), has(c.changed, id) ? 1u : 0u) << id;
      EXPECT_EQ(store->Get("audio_device." + id)->has_value(), has(c.stored, id)) << id;
    }
  }
  EXPECT_FALSE(a->Status().Snapshot().contains("audio_device_missing.audio-main"));

  // "auto" lists nothing.
  for (const auto& id : {"audio-main", "audio-2"}) {
    auto p = PlayerOf(id);
    std::lock_guard lk(p->mu);
    p->calls.clear();
    // The last case left audio-main refusing every device, which would fail this command as well.
    p->deviceErr = "";
  }
  EXPECT_EQ(run("select_audio_device", {{"device", "auto"}}),
            (json{{"device", "auto"}, {"outputs", {"audio-2", "audio-main"}}}));
  for (const auto& id : {"audio-main", "audio-2"}) {
    EXPECT_TRUE(PlayerOf(id)->ops("devices").empty()) << id;
    // The choice is stored as the word "auto"; the key is not removed.
    EXPECT_EQ(**store->Get(std::string("audio_device.") + id), "auto");
  }
}

TEST_F(CommandTest, ShowIDOnEveryDisplay) {
  auto host = a->DeviceInfo()["hostname"].get<std::string>();
  // Seconds are cut to a whole number, so 2.7 shows the text for 2 s. Without the argument the
  // player gets 0 s, as the second call below checks.
  EXPECT_EQ(run("show_id", {{"seconds", 2.7}}), (json{{"outputs", {"screen", "screen-b"}}}));
  auto texts = PlayerOf("screen")->ops("text");
  ASSERT_EQ(texts.size(), 1u);
  // One line each for the product name, the player id, the host name and the id of the output the
  // text is shown on.
  EXPECT_EQ(texts[0].arg, std::string("Mirvane\nplayer ") + kPlayerID + "\n" + host + "\nscreen");
  EXPECT_EQ(texts[0].offset, 2s);
  EXPECT_TRUE(PlayerOf("audio-main")->ops("text").empty());

  {
    auto p = PlayerOf("screen");
    std::lock_guard lk(p->mu);
    p->textErr = "mpv: no window";
  }
  // A display that fails is left out of the answer, and the command still succeeds as long as
  // another one showed the text.
  EXPECT_EQ(run("show_id"), (json{{"outputs", {"screen-b"}}}));
  EXPECT_EQ(PlayerOf("screen-b")->ops("text").back().offset, 0s);
  EXPECT_EQ(countLines("show_id"), 1u);
  {
    auto p = PlayerOf("screen-b");
    std::lock_guard lk(p->mu);
    p->textErr = "mpv: no window";
  }
  // The first display still has its error from above, so now both fail and the command does too.
  EXPECT_EQ(run("show_id"), (json{{"error", "no_output"}}));
}

// Having no display at all gives no_display, which differs from the no_output given when displays
// exist but none could show the text.
TEST_F(CommandTest, WithoutDisplaysShowIDFailsAndDeviceSelectionHasNothingToDo) {
  auto m = manifest(json::array());
  m["outputs"] = json::array({{{"id", "screen"}, {"kind", "display"}}});
  storeManifest(m);
  a->Outputs().Poke();
  // The output loop takes up the new manifest on its own thread. Running the command earlier could
  // still find the old sound outputs.
  ASSERT_TRUE(waitFor([&] { return a->Outputs().OutputsOfKind(playout::OutputKind::Audio).empty(); }));
  // With no sound output there is no device list to check against, so even the unknown name "x"
  // succeeds with an empty list.
  EXPECT_EQ(run("select_audio_device", {{"device", "x"}}), (json{{"device", "x"}, {"outputs", json::array()}}));
  storeManifest(manifest(json::array()));  // the one default sound output
  a->Outputs().Poke();
  ASSERT_TRUE(waitFor([&] { return a->Outputs().OutputsOfKind(playout::OutputKind::Display).empty(); }));
  EXPECT_EQ(run("show_id"), (json{{"error", "no_display"}}));
}

// The file is temporary on every path: after an upload, after a failed shot and after a refused
// upload, no screenshot file may be left in the directory.
TEST_F(CommandTest, ScreenshotUploadsAndNeverLeavesTheFile) {
  // The content is sent as it is and not checked, so it only has to start and end like an image.
  const std::string jpeg = "\xff\xd8\xff\xe0 not really a jpeg \xff\xd9";
  fakes::Reply refused;
  refused.status = 401;
  // Output names with path parts in them are treated as any unknown display. They don't reach the
  // file name, which is built from the command id.
  const json displays = {{"error", "not_a_display"}, {"outputs", {"screen", "screen-b"}}};
  struct Case {
    json args;
    // The two are independent: bytes together with an error stand for a player that wrote part of
    // the file and then failed.
    std::string shot, shotErr;
    std::optional<fakes::Reply> upload;
    json result;
  };
  const Case cases[] = {
      {{{"output", "screen"}}, jpeg, "", std::nullopt, {{"bytes", jpeg.size()}}},
      {{{"output", "audio-main"}}, jpeg, "", std::nullopt, displays},
      {{{"output", "../screen"}}, jpeg, "", std::nullopt, displays},
      {{{"output", "screen/../../x"}}, jpeg, "", std::nullopt, displays},
      {{{"output", 3}}, jpeg, "", std::nullopt, displays},
      {{{"output", "screen"}},
       "",
       "mpv: no video",
       std::nullopt,
       {{"error", "screenshot_failed"}, {"detail", "mpv: no video"}}},
      // Written, then failed: the half-written file goes too.
      {{{"output", "screen"}},
       "\xff\xd8",
       "mpv: disk full",
       std::nullopt,
       {{"error", "screenshot_failed"}, {"detail", "mpv: disk full"}}},
      {{{"output", "screen"}}, jpeg, "", refused, {{"error", "upload_failed"}, {"detail", "HTTP 401"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump() + " " + c.shotErr);
    {
      auto p = PlayerOf("screen");
      std::lock_guard lk(p->mu);
      p->shot = c.shot;
      p->shotErr = c.shotErr;
    }
    // Forgets earlier uploads, so that the count of one below belongs to this case.
    server.ClearRequests();
    if (c.upload) server.Queue("POST", std::string("/agent/screenshots/") + kCmdID, {*c.upload});
    EXPECT_EQ(run("screenshot", c.args), c.result);
    EXPECT_THAT(leftovers(), ::testing::IsEmpty());
    if (c.result.contains("bytes")) {
      auto ups = server.Requests("POST", std::string("/agent/screenshots/") + kCmdID);
      ASSERT_EQ(ups.size(), 1u);
      EXPECT_EQ(ups[0].body, jpeg);
      EXPECT_EQ(ups[0].Header("Authorization"), "Bearer tok-1");
      auto shots = PlayerOf("screen")->ops("screenshot");
      EXPECT_EQ(shots.back().arg, (dir / (std::string("screenshot-") + kCmdID + ".jpg")).string());
    }
  }
}

// A file that nothing refers to goes at once, even though it was written a moment ago. The file
// named by the pool stays.
TEST_F(CommandTest, GCRemovesEveryOrphanAtOnce) {
  std::string kept = cached("kept by the pool");
  const std::string orphan = "an orphan";
  cached(orphan);
  storePool(json::array({{{"item_id", uuid(1)}, {"asset", kept}, {"duration_ms", 1000}}}));
  int64_t keptSize = std::string("kept by the pool").size();
  // The sizes are those of the contents: 9 bytes freed for "an orphan", 16 kept for the other
  // file.
  EXPECT_EQ(run("gc"), (json{{"removed", 1}, {"freed_bytes", orphan.size()}, {"cache_bytes", keptSize}}));
  EXPECT_EQ(run("gc"), (json{{"removed", 0}, {"freed_bytes", 0}, {"cache_bytes", keptSize}}));
}

// The steps don't stop at the first failure, but the device reset and the wake-up happen only
// after a run without one. The test runs the command twice, first with the cache moved away and
// then with it back.
TEST_F(CommandTest, ResetDBRunsEveryStepThenResetsDevicesAndWakesTheLoops) {
  for (const char* k : {"manifest_etag", "volume.audio-main", "audio_device.audio-main"})
    ASSERT_TRUE(store->Set(k, "1"));
  ASSERT_TRUE(store->RecordExecuted("0b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d", true, "{}"));
  cached("one file");
  (void)a->Wake().syncNow.TryTake();
  fs::rename(dir / "cache", dir / "cache-away");  // the last step fails; the others still run
  auto failed = run("reset_db");
  EXPECT_EQ(failed["error"], "reset_failed");
  EXPECT_THAT(failed["detail"].get<std::string>(), ::testing::StartsWith("scan "));
  for (const char* k : {"manifest_etag", "volume.audio-main", "audio_device.audio-main"})
    EXPECT_FALSE(store->Get(k)->has_value()) << k;
  EXPECT_FALSE(store->Executed("0b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d")->has_value());
  // The failed run did not wake the sync loop.
  EXPECT_FALSE(a->Wake().syncNow.TryTake());

  fs::rename(dir / "cache-away", dir / "cache");
  EXPECT_EQ(run("reset_db"), (json{{"cache_files", 1}}));
  for (const auto& id : {"audio-main", "audio-2"}) {
    auto sets = PlayerOf(id)->ops("device");
    ASSERT_FALSE(sets.empty()) << id;
    // The stored choice is gone, so the players have to be put back to the default device as well.
    // Displays are not asked.
    EXPECT_EQ(sets.back().arg, "auto") << id;
  }
  EXPECT_TRUE(PlayerOf("screen")->ops("device").empty());
  EXPECT_TRUE(a->Wake().syncNow.TryTake());
  // The device token survives a reset, so the player stays paired.
  EXPECT_EQ(**store->Get("device_token"), "tok-1");
}

}  // namespace
}  // namespace agent_test
