/*
 * Tests the agent's local HTTP API over real connections, and the helpers behind it on their own.
 * A fixture test stores a manifest, starts playback if it needs any, calls startAPI and then sends
 * requests. It checks the answer and also what the request left in the status, the store or the
 * fake players. No request can go out before startAPI, because the port and token come from the
 * control file it waits for. Several tests replace the manifest while the API is serving and
 * expect the next request to follow it.
 */
#include <sys/stat.h>

#include "control_fixture.h"
#include "support/helpers.h"

namespace agent_test {
namespace {

// Runs the music of two long tracks (or the given settings) on the default output.
class ControlAPI : public ControlTest {
 protected:
  // Names of the two cached tracks as returned by cached; music puts them into the manifest as its
  // assets.
  std::string shaA, shaB;
  // The base setup runs first, since the tracks are written into the cache it prepares.
  void SetUp() override {
    ControlTest::SetUp();
    shaA = cached("track a");
    shaB = cached("track b");
  }
  json music() { return json::array({item(uuid(1), shaA, 60000), item(uuid(2), shaB, 60000)}); }
  // Returns once a track is playing, so that a caller can skip it or change its volume right away.
  // The clock is set before the start, because the broadcaster plans from it.
  void playMusic(json settings = json::object()) {
    setNow(at("2026-03-10T10:00:00.000Z"));
    storeManifest(manifest(music(), std::move(settings)));
    start();
    ASSERT_TRUE(waitFor([&] { return a->Outputs().PlayingSlot("audio-main").has_value(); }));
  }
  // Gives -1 while the output has no player, so that it can be polled before one exists. The lock
  // is needed because the volume loop writes the value on another thread.
  int playerVolume(const std::string& output) {
    auto p = PlayerOf(output);
    if (!p) return -1;
    std::lock_guard lk(p->mu);
    return p->volume;
  }
  // The value is null as long as no local action was recorded, which is how a test sees that a
  // refused request left no trace.
  json lastAction() { return a->Status().Snapshot()["last_local_action"]; }
};

// The order of the checks decides the answer when several things are wrong. An unknown path gives
// 404 even without a token; after that come the token with 401, the method with 405, and last the
// handler with its staff limits and the body.
TEST_F(ControlAPI, ChecksTokenThenMethodThenHandler) {
  storeManifest(manifest(music(), {{"staff.mute_max_minutes", 15}, {"staff.allow_skip_track", false}}));
  startAPI();
  const std::string good = "Bearer " + info.token;
  // Same length as the right token and different in the last character alone, so a comparison that
  // stops early would accept it.
  std::string lastDiffers = good;
  lastDiffers.back() = lastDiffers.back() == 'A' ? 'B' : 'A';
  // Longer than the body limit and not JSON. An answer of 401 shows that the token was judged
  // before the body.
  const std::string big(10000, ' ');
  struct Case {
    const char* name;
    std::string method, path;
    std::optional<std::string> auth;  // nullopt: the right one; "": none
    std::optional<std::string> body;
    int status;
    std::string want;  // the whole plain body, or the JSON error text
  } cases[] = {
      {"no header", "GET", "/status", "", {}, 401, "unauthorized\n"},
      {"wrong token and method", "GET", "/mute", "Bearer nope", {}, 401, "unauthorized\n"},
      {"last character differs", "GET", "/status", lastDiffers, {}, 401, "unauthorized\n"},
      {"over-long token", "GET", "/status", good + "x", {}, 401, "unauthorized\n"},
      {"token twice prefixed", "GET", "/status", "Bearer " + good, {}, 401, "unauthorized\n"},
      {"token before the body", "POST", "/volume", "Bearer x", big, 401, "unauthorized\n"},
      {"token before staff limits", "POST", "/skip", "", {}, 401, "unauthorized\n"},
      {"wrong method", "GET", "/mute", {}, {}, 405, "method\n"},
      {"wrong method with a body", "PUT", "/volume", {}, "{\"delta\":5}", 405, "method\n"},
      {"HEAD is not GET", "HEAD", "/status", {}, {}, 405, ""},
      {"POST to a GET route", "POST", "/status", {}, {}, 405, "method\n"},
      {"POST to a GET route", "POST", "/log", {}, "", 405, "method\n"},
      {"unknown path", "GET", "/statusx", {}, {}, 404, "404 page not found\n"},
      {"unknown path without token", "POST", "/", "", "{}", 404, "404 page not found\n"},
      {"staff limit", "POST", "/mute", {}, "{\"minutes\": 16}", 403, "not allowed by the settings"},
      {"negative minutes", "POST", "/mute", {}, "{\"minutes\": -1}", 403, "not allowed by the settings"},
      {"skip not allowed", "POST", "/skip", {}, {}, 403, "not allowed by the settings"},
      {"not JSON", "POST", "/mute", {}, "five", 400, ""},
      {"wrong type", "POST", "/mute", {}, "{\"minutes\": \"5\"}", 400, ""},
      {"fraction", "POST", "/volume", {}, "{\"delta\": 1.5}", 400, ""},
      {"huge number", "POST", "/volume", {}, "{\"delta\": 99999999999999999999}", 400, ""},
      {"not an object", "POST", "/volume", {}, "[5]", 400, ""},
      {"trailing garbage", "POST", "/mute", {}, "{} {}", 400, ""},
      {"body of 4097 bytes",
       "POST",
       "/mute",
       {},
       "{\"minutes\": 0}" + std::string(4097 - 14, ' '),
       400,
       "request body too large"},
  };
  // The body of the last case is 14 characters of JSON filled up with spaces to 4097 bytes. The
  // JSON is valid, so its size is the one reason left to refuse it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text makes call leave the header out, while a missing value stands for the right
    // token here.
    Reply r = call(c.method, c.path, c.body, c.auth ? c.auth : good);
    EXPECT_EQ(r.status, c.status) << r.body;
    // These three come as plain text and are compared whole. The other refusals are JSON with the
    // single key "error".
    if (c.status == 401 || c.status == 405 || c.status == 404) {
      EXPECT_EQ(r.body, c.want);
      continue;
    }
    EXPECT_EQ(r.contentType, "application/json");
    ASSERT_TRUE(r.body.ends_with("}\n")) << r.body;
    auto j = json::parse(r.body);
    ASSERT_EQ(j.size(), 1u);
    // An empty want means that the wording may vary with the kind of parse error; just its
    // beginning is fixed.
    if (c.want.empty()) {
      EXPECT_TRUE(j["error"].get<std::string>().starts_with("request body")) << j["error"];
    } else {
      EXPECT_EQ(j["error"], c.want);
    }
  }
  // The token alone, without "Bearer ", is accepted; a body of exactly 4096 bytes is read.
  EXPECT_EQ(call("GET", "/status", {}, info.token).status, 200);
  // Zero minutes is a valid request that ends a mute, so the answer is 200 and the agent is not
  // muted afterwards.
  EXPECT_EQ(call("POST", "/mute", "{\"minutes\": 0}" + std::string(4096 - 14, ' ')).status, 200);
  EXPECT_FALSE(a->Status().Muted());
}

TEST_F(ControlAPI, ABodyWithoutLengthOrOfLengthZeroIsNotRead) {
  startAPI();
  // A mute is in force first, so that an empty request has a visible effect: without a body the
  // minutes count as 0 and the mute ends.
  a->Status().SetMutedUntil(a->Now().Add(1h));
  // No Content-Length and not chunked: no body (the server must not wait for one).
  Reply r = sendRaw(info.port, "POST /mute HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + info.token + "\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  // The zero time in this form stands for "not muted" in the answers.
  EXPECT_EQ(json::parse(r.body)["muted_until"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(a->Status().Muted());
  a->Status().SetMutedUntil(a->Now().Add(1h));
  // An empty body makes call send a Content-Length of 0, unlike the raw request above, which has
  // no length at all.
  EXPECT_EQ(json::parse(callJSON("POST", "/mute", "").dump())["muted_until"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(a->Status().Muted());
  // A chunked body is read like any other.
  r = sendRaw(info.port, "POST /mute HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + info.token +
                             "\r\nTransfer-Encoding: chunked\r\n\r\nf\r\n{\"minutes\": 2}\r\n0\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(a->Status().Muted());
}

// Fills each part of the status from its own source (settings, store, pairing file, live state)
// and reads them back in one answer.
TEST_F(ControlAPI, StatusReportsTheLiveStateInSortedKeys) {
  json m = manifest(music(), {{"staff.volume_control", false},
                              {"staff.allow_skip_track", "no"},  // wrong type: the default
                              {"staff.mute_max_minutes", 7.9},
                              {"audio.volume", 40},
                              {"audio.volume_max", 70}});
  // The display comes first on purpose: the answer keeps the manifest's order of outputs and does
  // not sort them.
  m["outputs"] = json::array({{{"id", "screen"}, {"kind", "display"}},
                              {{"id", "audio-main"}, {"kind", "audio"}},
                              {{"id", "back"}, {"kind", "audio"}}});
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(m);
  ASSERT_TRUE(store->Set("volume.back", "95"));
  ASSERT_TRUE(store->Set("player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"));
  ASSERT_TRUE(store->Set("device_token", "tok"));
  // The blanks and the line end around the code are not part of it; the answer holds the trimmed
  // text.
  std::ofstream(dir / "pairing-code.txt") << "  ABC-123 \n";
  a->Status().SetConnected(true);
  a->Status().SetDownloads({{"queued", 3}, {"done", 1}});
  a->Status().NoteSilence("back");
  a->ServerTime().SetOffset({at("2026-03-10T10:00:00.000Z") - base::Now(), base::Now()});
  start();
  ASSERT_TRUE(waitFor([&] { return a->Outputs().PlayingSlot("audio-main").has_value(); }));
  startAPI();

  Reply r = call("GET", "/status");
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.ends_with("}\n"));
  // This JSON type keeps the keys in the order they were sent. The usual one sorts them itself,
  // and the check of the order would then pass whatever the server did.
  auto s = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"clock_corrected", "clock_skew_ms", "downloads", "muted_until", "online",
                                            "outputs", "paired", "pairing_code", "player_id", "silence_events", "staff",
                                            "version"}));
  EXPECT_EQ(s["version"], "0.1.2");
  EXPECT_EQ(s["player_id"], "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f");
  EXPECT_EQ(s["paired"], true);
  EXPECT_EQ(s["pairing_code"], "ABC-123");
  EXPECT_EQ(s["online"], true);
  EXPECT_EQ(s["downloads"].dump(), R"({"done":1,"queued":3})");
  EXPECT_EQ(s["muted_until"], "0001-01-01T00:00:00Z");
  // 7.9 minutes is cut to 7, and the text "no" is not a boolean, so skipping keeps its default of
  // true.
  EXPECT_EQ(s["staff"].dump(), R"({"mute_max_minutes":7,"skip":true,"volume":false})");
  EXPECT_EQ(s["clock_corrected"], true);
  // The offset moves the clock forward by the test's shift; the skew is the PC minus the corrected clock.
  EXPECT_EQ(s["clock_skew_ms"].get<int64_t>(),
            -std::chrono::duration_cast<std::chrono::milliseconds>(a->ServerTime().Offset().offset).count());
  EXPECT_EQ(s["silence_events"].dump(), R"({"back":1})");
  ASSERT_EQ(s["outputs"].size(), 3u);
  EXPECT_EQ(s["outputs"][0]["id"], "screen");
  EXPECT_EQ(s["outputs"][0]["kind"], "display");
  EXPECT_FALSE(s["outputs"][0].contains("title"));  // nothing on the screen
  // Displays report a volume as well, here the 40 from the settings because none is stored for
  // this output.
  EXPECT_EQ(s["outputs"][0]["volume"], 40);
  const auto& main = s["outputs"][1];
  EXPECT_EQ(main["id"], "audio-main");
  EXPECT_EQ(main["mode"], "schedule");
  EXPECT_EQ(main["role"], "music");
  // Compared with the slot that is playing, so the test doesn't depend on which of the two tracks
  // comes first.
  EXPECT_EQ(main["title"], a->Outputs().PlayingSlot("audio-main")->Title);
  EXPECT_EQ(main["volume"], 40);
  EXPECT_EQ(s["outputs"][2]["volume"], 70);  // the stored 95 above the maximum

  a->Status().SetMutedUntil(at("2026-03-10T12:05:00.250+02:00"));
  // Times are sent in UTC without trailing zeros: 12:05:00.250 at +02:00 becomes 10:05:00.25Z.
  EXPECT_EQ(callJSON("GET", "/status")["muted_until"], "2026-03-10T10:05:00.25Z");
}

// No manifest is stored and no broadcaster is started, so these are the defaults: one sound output
// at volume 60, no mode, and staff limits that allow everything with up to 15 minutes of mute.
TEST_F(ControlAPI, StatusWithoutManifestShowsTheDefaultOutput) {
  startAPI();
  auto s = callJSON("GET", "/status");
  EXPECT_EQ(s["outputs"].dump(), R"([{"id":"audio-main","kind":"audio","mode":"","volume":60}])");
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["player_id"], "");
  EXPECT_EQ(s["pairing_code"], "");
  EXPECT_EQ(s["clock_corrected"], false);
  EXPECT_EQ(s["staff"].dump(), R"({"mute_max_minutes":15,"skip":true,"volume":true})");
}

// The base is the stored volume, or the one from the settings if none is stored. With 30 stored, a
// delta of -5 gives 25. With the limits crossed at 120 and 90, 100 less 50 still ends at 90.
TEST_F(ControlAPI, VolumeIsBasePlusDeltaWithinTheLimits) {
  struct Case {
    const char* name;
    json settings;
    std::optional<std::string> stored;
    // The full 64-bit range is accepted. 60 plus the largest value would overflow if simply added,
    // and the result still has to be 100.
    int64_t delta;
    int want;
  } cases[] = {
      {"up", {{"audio.volume", 60}}, {}, 5, 65},
      {"down from the stored volume", {}, "30", -5, 25},
      {"the maximum", {{"audio.volume_max", 90}}, "80", 50, 90},
      {"crossed limits: the maximum wins", {{"audio.volume_min", 120}, {"audio.volume_max", 90}}, "100", -50, 90},
      {"the minimum", {{"audio.volume_min", 10}}, "20", -15, 10},
      {"huge delta", {}, {}, INT64_MAX, 100},
      {"huge negative delta", {}, {}, INT64_MIN, 0},
  };
  playMusic();
  startAPI();
  auto p = PlayerOf("audio-main");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json m = manifest(music(), c.settings);
    storeManifest(m);
    // Without the removal, a case that has no stored volume would start from the result of the
    // case before.
    ASSERT_TRUE(c.stored ? store->Set("volume.audio-main", *c.stored) : store->DeleteKeys({"volume.audio-main"}));
    auto got = callJSON("POST", "/volume", json{{"delta", c.delta}}.dump());
    EXPECT_EQ(got.dump(), (json{{"audio-main", c.want}}.dump()));
    EXPECT_EQ(store->Get("volume.audio-main")->value_or(""), std::to_string(c.want));
    // The record shows the delta that was asked for, not the change that was left after clamping.
    EXPECT_EQ(lastAction()["action"], "volume " + std::to_string(c.delta));
  }
  // The volume loop was woken: the player has the last volume.
  EXPECT_TRUE(waitFor([&] { return playerVolume("audio-main") == 0; }));
  const std::string stamp = lastAction()["at"];
  EXPECT_TRUE(base::ParseRFC3339(stamp)) << stamp;
  EXPECT_TRUE(stamp.ends_with("Z") && stamp.find('.') == std::string::npos) << stamp;  // UTC, whole seconds

  // A named output is taken as it comes.
  EXPECT_EQ(callJSON("POST", "/volume", R"({"output": "elsewhere", "delta": -10})").dump(), R"({"elsewhere":50})");
  EXPECT_EQ(store->Get("volume.elsewhere")->value_or(""), "50");

  storeManifest(manifest(music(), {{"staff.volume_control", false}}));
  ASSERT_TRUE(store->Set("volume.audio-main", "50"));
  EXPECT_EQ(call("POST", "/volume", R"({"delta": 5})").status, 403);
  // The refusal comes before anything is written, so the stored 50 stays.
  EXPECT_EQ(store->Get("volume.audio-main")->value_or(""), "50");
}

TEST_F(ControlAPI, MuteWithinTheLimitAndUnmute) {
  playMusic({{"staff.mute_max_minutes", 15}});
  startAPI();
  // The normal volume has to be reached first; otherwise the later return to 60 would prove
  // nothing.
  ASSERT_TRUE(waitFor([&] { return playerVolume("audio-main") == 60; }));
  base::Time before = a->Now();
  // Exactly the staff limit, which is still allowed; 16 minutes at the same limit is refused in
  // the test of the checks above.
  auto got = callJSON("POST", "/mute", R"({"minutes": 15})");
  auto until = base::ParseRFC3339(got["muted_until"].get<std::string>());
  ASSERT_TRUE(until);
  // The clock runs on during the request, so the end of the mute is held between 15 minutes after
  // the time before the call and 15 minutes after now.
  EXPECT_GE(*until, before.Add(15min));
  EXPECT_LE(*until, a->Now().Add(15min));
  EXPECT_TRUE(got["muted_until"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE(a->Status().Muted());
  EXPECT_EQ(lastAction()["action"], "mute 15 min");
  EXPECT_TRUE(waitFor([&] { return playerVolume("audio-main") == 0; }));
  EXPECT_EQ(callJSON("GET", "/status")["muted_until"], got["muted_until"]);

  // There is no separate request for unmuting. It is a mute of 0 minutes, and it is recorded as an
  // action too.
  EXPECT_EQ(callJSON("POST", "/mute", R"({"minutes": 0})")["muted_until"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(lastAction()["action"], "mute 0 min");
  EXPECT_FALSE(a->Status().Muted());
  // The volume comes back without a new setting, because muting silences the player and leaves the
  // chosen volume alone.
  EXPECT_TRUE(waitFor([&] { return playerVolume("audio-main") == 60; }));
}

TEST_F(ControlAPI, SkipOnlyMusicAndRecordTheSkip) {
  playMusic();
  startAPI();
  EXPECT_EQ(callJSON("POST", "/skip").dump(), R"({"skipped":1})");
  EXPECT_EQ(lastAction()["action"], "skip track");
  // The play is recorded by the output's own thread after the answer has gone out, so the record
  // may come a moment later.
  ASSERT_TRUE(waitFor([&] { return !plays().empty(); }));
  EXPECT_EQ(plays()[0].Result, "skipped");
}

TEST_F(ControlAPI, NothingToSkipWhileAnAdPlays) {
  std::string spot = cached("spot");
  json m = manifest(music());
  m["campaigns"] =
      json::array({{{"id", uuid(101)},
                    {"advertiser", "Bakery"},
                    {"schedule", {{"type", "fixed"}, {"times", {"10:00"}}, {"hard", true}}},
                    {"creatives", {{{"target", "audio"}, {"variants", {item(uuid(102), spot, 30000)}}}}}}});
  // The campaign is fixed at 10:00 and hard, and the clock stands exactly there, so the spot plays
  // at once and not the music.
  setNow(at("2026-03-10T10:00:00.000Z"));
  storeManifest(m);
  start();
  // Skipping before the ad is on could hit a music track, and the request would then succeed.
  ASSERT_TRUE(waitFor([&] {
    auto s = a->Outputs().PlayingSlot("audio-main");
    return s && s->Role == playout::SlotRole::Ad;
  }));
  startAPI();
  Reply r = call("POST", "/skip");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"x({"error":"nothing to skip: no music track plays (ads cannot be skipped)"})x"
                    "\n");
  // A refused skip is not recorded as a local action.
  EXPECT_TRUE(lastAction().is_null());
}

TEST_F(ControlAPI, SyncWakesTheManifestLoopAndRestartExitsWithThree) {
  playMusic();
  startAPI();
  (void)a->Wake().syncNow.TryTake();
  // The body is not JSON and the request still succeeds, since this route doesn't read one.
  EXPECT_EQ(callJSON("POST", "/sync", "ignored").dump(), R"({"ok":true})");
  EXPECT_TRUE(a->Wake().syncNow.TryTake());
  EXPECT_EQ(lastAction()["action"], "sync");

  EXPECT_EQ(callJSON("POST", "/restart").dump(), R"({"ok":true})");
  // The answer goes out first and the stop follows after the short delay set in the fixture, so
  // the client still gets its reply. Status 3 is how the process reports that it wants to be
  // started again.
  ASSERT_TRUE(waitFor([&] { return agent::ExitStatus(a->StopRequested()) == 3; }));
  // The request ended the rebuild loop and the API; joining them is the end of a run.
  stop();
  // Both are joined before the checks, since the play record, the closed player and the removed
  // file are complete only once the run has ended.
  stopAPI();
  // The outputs were stopped first: the play ended and its player closed; the file is gone.
  EXPECT_FALSE(PlayerOf("audio-main")->ops("close").empty());
  EXPECT_FALSE(plays().empty());
  EXPECT_FALSE(fs::exists(dir / "control.json"));
  EXPECT_EQ(lastAction()["action"], "restart");
}

TEST_F(ControlAPI, LogTailOfOneToTwoThousandLines) {
  {
    std::ofstream f(dir / "agent.log");
    // More lines than the cap of 2000, and with Windows line ends, which must not show up in the
    // answer.
    for (int i = 1; i <= 2500; ++i) f << "line " << i << "\r\n";
  }
  startAPI();
  struct Case {
    const char* query;
    size_t want;
  } cases[] = {{"", 1},
               {"?lines=0", 1},
               {"?lines=-3", 1},
               {"?lines=abc", 1},
               {"?lines=3", 3},
               {"?lines=5000", 2000},
               {"?lines=99999999999999999999", 2000}};
  for (const auto& c : cases) {
    auto got = callJSON("GET", std::string("/log") + c.query)["lines"];
    ASSERT_EQ(got.size(), c.want) << c.query;
    // Whatever the count, the lines are taken from the end of the file.
    EXPECT_EQ(got.back(), "line 2500");
  }
  fs::remove(dir / "agent.log");
  // A missing log is not an error: the answer is 200 with an empty list.
  EXPECT_EQ(callJSON("GET", "/log?lines=5").dump(), R"({"lines":[]})");
}

TEST_F(ControlAPI, LogTailContinuesIntoTheFileMovedAside) {
  {
    std::ofstream older(dir / "agent.log.1");
    for (int i = 1; i <= 10; ++i) older << "line " << i << "\n";
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the API reads it.
    std::ofstream(dir / "agent.log") << "line 11\nline 12\n";
  }
  startAPI();
  // The current log has just two lines, so the other three come from the older file, and the order
  // stays oldest first.
  EXPECT_EQ(callJSON("GET", "/log?lines=5")["lines"], json({"line 8", "line 9", "line 10", "line 11", "line 12"}));
  EXPECT_EQ(callJSON("GET", "/log?lines=2")["lines"], json({"line 11", "line 12"}));
}

TEST(ControlLog, TailLines) {
  testutil::TempDir tmp("tail");
  // Replaces the same file each time and returns its path. The temporary stream is closed before
  // the return, so tailLines sees the whole content.
  auto write = [&](const std::string& content) {
    std::ofstream(tmp / "f", std::ios::binary) << content;
    return tmp / "f";
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(agent::tailLines(tmp / "missing", 5), V{});
  EXPECT_EQ(agent::tailLines(write(""), 5), V{});
  // Empty lines count, and so does a last line without a line end. One carriage return before the
  // line end is removed, not more, as the case with two of them shows.
  EXPECT_EQ(agent::tailLines(write("a\r\nb\n\nc"), 5), (V{"a", "b", "", "c"}));
  EXPECT_EQ(agent::tailLines(write("a\nb\nc\n"), 2), (V{"b", "c"}));
  EXPECT_EQ(agent::tailLines(write("a\r\r\n"), 1), (V{"a\r"}));

  // A log line of 2 MiB: only the last 1 MiB of the file is read, so the line comes cut.
  const size_t MiB = 1 << 20;
  auto tail = agent::tailLines(write("first\n" + std::string(2 * MiB, 'x') + "\nlast\n"), 5);
  ASSERT_EQ(tail.size(), 2u);
  // The last 1 MiB ends with a line break, "last" and another line break. Those are 6 bytes, so
  // the cut line keeps 1 MiB less 6 characters, and "first" is gone.
  EXPECT_EQ(tail[0], std::string(MiB - 6, 'x'));
  EXPECT_EQ(tail[1], "last");
}

// The result lies between 1 and 2000. Text that isn't wholly a number gives 1, so "12abc" is not
// read as 12. A number too large to hold goes to the end its sign points to.
TEST(ControlLog, LineCountParameter) {
  struct Case {
    const char* param;
    size_t want;
  } cases[] = {{"", 1},
               {"0", 1},
               {"-3", 1},
               {"abc", 1},
               {"12abc", 1},
               {"7", 7},
               {"+7", 7},
               {"2000", 2000},
               {"5000", 2000},
               {"99999999999999999999", 2000},
               {"-99999999999999999999", 1}};
  for (const auto& c : cases) EXPECT_EQ(agent::logLineCount(c.param), c.want) << c.param;
}

// A value of the wrong type counts as not set: 0 is no boolean and "5" is no number. Fractions are
// cut towards zero, so 29.99 gives 29 and -2.5 gives -2. A negative limit is passed on as it is.
TEST(ControlStaff, LimitsFromSettings) {
  struct Case {
    json settings;
    bool volume, skip;
    int64_t muteMax;
  } cases[] = {
      {json::object(), true, true, 15},
      {{{"staff.volume_control", false}, {"staff.allow_skip_track", false}, {"staff.mute_max_minutes", 0}},
       false,
       false,
       0},
      {{{"staff.volume_control", "false"}, {"staff.allow_skip_track", 0}, {"staff.mute_max_minutes", "5"}},
       true,
       true,
       15},
      {{{"staff.mute_max_minutes", 29.99}}, true, true, 29},
      {{{"staff.mute_max_minutes", -2.5}}, true, true, -2},
  };
  for (const auto& c : cases) {
    auto s = agent::staffLimits(base::AnyJSON(c.settings));
    EXPECT_EQ(s.volume, c.volume) << c.settings.dump();
    EXPECT_EQ(s.skip, c.skip) << c.settings.dump();
    EXPECT_EQ(s.muteMaxMinutes, c.muteMax) << c.settings.dump();
  }
}

TEST_F(ControlAPI, ControlFileExistsExactlyWhileServing) {
  // Starts from a directory closed to others, so the mode checked below can only come from
  // starting the API.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  startAPI();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "control.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0711u);  // others may open the file by name, never list the directory
  // The server runs inside the test process, so the file names this process.
  EXPECT_EQ(info.pid, ::getpid());
  // 32 characters from an alphabet that needs no quoting in JSON or in a header, so the token can
  // be written into both as it is.
  EXPECT_EQ(info.token.size(), 32u);
  EXPECT_EQ(info.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  std::ifstream f(dir / "control.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // The text is compared whole, which fixes the order of the keys and shows that nothing follows
  // the closing brace.
  EXPECT_EQ(text, R"({"port":)" + std::to_string(info.port) + R"(,"token":")" + info.token + R"(","pid":)" +
                      std::to_string(info.pid) + "}");
  stopAPI();
  EXPECT_FALSE(fs::exists(dir / "control.json"));
  // Status 0 means that no answer came: the port is no longer served.
  EXPECT_EQ(sendRaw(info.port, "GET /status HTTP/1.1\r\n\r\n").status, 0);

  // A new start: a new token.
  std::string old = info.token;
  // Stopping cancelled the old context, and a cancelled one would end the new server at once.
  serving = base::Context::Background().WithCancel();
  startAPI();
  EXPECT_NE(info.token, old);
}

TEST(ControlFile, ReadErrors) {
  testutil::TempDir tmp("ctl");
  EXPECT_FALSE(agent::ReadControl(tmp.path()));
  // The port is text instead of a number. The file has to be refused, with an error that starts
  // with the file's name.
  std::ofstream(tmp / "control.json") << R"({"port":"80","token":"t","pid":1})";
  auto r = agent::ReadControl(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("control.json: ")) << r.error().Text();
  std::ofstream(tmp / "control.json") << "{";
  EXPECT_FALSE(agent::ReadControl(tmp.path()));
  // An unknown key is ignored, so a file with more fields can still be read.
  std::ofstream(tmp / "control.json") << R"({"port":8080,"token":"t","pid":12,"extra":true})";
  auto ok = agent::ReadControl(tmp.path());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 8080);
  EXPECT_EQ(ok->token, "t");
  EXPECT_EQ(ok->pid, 12);
}

TEST_F(ControlAPI, ManyRequestsAtOnceAndASlowClientBlockNothing) {
  startAPI();
  // A client that sends its headers a byte at a time is cut at the header time-out.
  int slow = dialLoopback(info.port);
  ASSERT_GE(slow, 0);
  std::jthread trickle([&] {
    // About 1050 bytes with 20 ms between them take some 21 s, far beyond the fixture's header
    // limit of 300 ms. The empty line that would end the headers is not sent at all.
    const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(1000, 'p');
    for (char ch : head) {
      // Sending fails once the server has closed, and the thread then ends. Without MSG_NOSIGNAL
      // that failure could raise a signal that kills the test process.
      if (::send(slow, &ch, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::vector<std::jthread> clients;
  // Counted from 200 threads at once, hence atomic.
  std::atomic<int> ok{0};
  for (int i = 0; i < 200; ++i) {
    clients.emplace_back([&, i] {
      Reply r = call("GET", i % 2 ? "/status" : "/log?lines=10");
      if (r.status == 200 && r.body.ends_with("}\n")) ++ok;
    });
  }
  // Destroying the threads joins them, so the count is final when it is checked.
  clients.clear();
  EXPECT_EQ(ok.load(), 200);
  Reply cut = readReply(slow);  // the server closes, without an answer or with a refusal
  // Tells a close by the server from the 10 s guard time-out on this side, which would also end
  // the reading.
  EXPECT_TRUE(cut.closed);
  EXPECT_NE(cut.status, 200);
  ::shutdown(slow, SHUT_RDWR);
  // The thread still uses the socket number. Closing it before the join could let the thread send
  // on another connection that got the same number.
  trickle.join();
  ::close(slow);
  // A new request is still answered after the load and the slow client.
  EXPECT_EQ(call("GET", "/status").status, 200);
}

}  // namespace
}  // namespace agent_test
