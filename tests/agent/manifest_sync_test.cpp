/*
 * Runs the agent's manifest fetch against a fake server and checks what it leaves behind: entries
 * in the key-value store, wake-ups for other loops, log lines and the emergency pool. Most tests
 * encode a manifest, hand it to the server with an ETag, call refresh() and read the results back
 * through kv(). Stored state carries over between refreshes, so the tag kept by one fetch shapes
 * the next request. Two tests run the loop or the whole agent on a thread, and cancel its context
 * before joining.
 */
#include <nlohmann/json.hpp>

#include <atomic>

#include "agent/playback/emergency.h"
#include "protocol/manifest.h"
#include "server_link_fixture.h"

namespace agent_test {
namespace {

using ManifestTest = LinkTest;

playout::Item item(const std::string& id, std::vector<playout::Rendition> rs, const std::string& title = "") {
  playout::Item it;
  it.ID = id;
  it.Title = title;
  it.Kind = playout::ItemKind::Audio;
  it.Renditions = std::move(rs);
  return it;
}

// A duration of -1 marks a rendition without an asset: it still gets 1000 ms, so the missing asset
// alone makes it unusable. A duration of 0 is the opposite case, an asset with no length. The
// repeated character fills the 64 hex digits of a SHA-256.
playout::Rendition rendition(char c, int64_t ms) {
  playout::Rendition r;
  r.Profile = "audio-128k";
  r.Asset = ms == -1 ? "" : std::string(64, c);
  r.DurationMS = ms == -1 ? 1000 : ms;
  return r;
}

// The same arguments must give the same text, as a later test compares the stored manifest with a
// fresh call. Without endpoints the list stays empty, which must not overwrite stored ones.
std::string sampleManifest(std::vector<std::string> endpoints = {}) {
  protocol::Manifest m;
  m.PlayerID = *base::UUID::Parse("6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f");
  m.Timezone = "Europe/Kyiv";
  protocol::Output o;
  o.ID = "main";
  o.Kind = playout::OutputKind::Audio;
  m.Outputs = {o};
  m.Music = {item("m1", {rendition('a', 180000)}, "One"), item("m2", {rendition('b', 200000)})};
  m.Endpoints = std::move(endpoints);
  protocol::Asset as;
  as.SHA256 = std::string(64, 'a');
  as.Size = 10;
  m.Assets = {as};
  return protocol::EncodeManifest(m);
}

TEST_F(ManifestTest, ChangedManifestIsStoredVerbatimAndWakesTheLoops) {
  setKV("device_token", "device-token-1");
  std::string body = sampleManifest({"wss://x/agent/ws"});
  server.SetManifest(body, "\"v1\"");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(kv("manifest"), body);
  EXPECT_EQ(kv("manifest_etag"), "\"v1\"");
  EXPECT_EQ(kv("endpoints"), R"(["wss://x/agent/ws"])");
  EXPECT_TRUE(a->Wake().rebuildNow.TryTake());
  EXPECT_TRUE(a->Wake().fetchNow.TryTake());
  auto pool = a->Store().Emergency();
  ASSERT_TRUE(pool);
  // The manifest has no emergency list, so the pool is made from its two music tracks.
  ASSERT_EQ(pool->size(), 2u);
  EXPECT_EQ((*pool)[0], (agent::EmergencyEntry{"m1", "One", std::string(64, 'a'), 180000}));

  auto updated = logLines("manifest updated");
  ASSERT_EQ(updated.size(), 1u);
  // The tag's own quotes belong to its value, hence the escapes. The counts are those of the
  // manifest's lists: emergency is 0 although the pool has two entries, and assets is 1 although
  // the tracks name two.
  EXPECT_NE(updated[0].find(R"("etag":"\"v1\"","zone_id":null,"outputs":1,"music":2,"campaigns":0,)"
                            R"("emergency":0,"assets":1})"),
            std::string::npos)
      << updated[0];
}

TEST_F(ManifestTest, UnchangedManifestCostsOneConditionalRequest) {
  setKV("device_token", "device-token-1");
  server.SetManifest(sampleManifest(), "\"v1\"");
  ASSERT_TRUE(refresh());
  (void)a->Wake().rebuildNow.TryTake();
  (void)a->Wake().fetchNow.TryTake();
  // With the first fetch's wake-ups taken and its request forgotten, what is seen below comes from
  // the second refresh alone.
  server.ClearRequests();

  // Another body behind the same tag would show up if the agent wrote anything.
  server.SetManifest("{\"changed\":true}", "\"v1\"");
  ASSERT_TRUE(refresh());
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(kv("manifest"), sampleManifest());
  EXPECT_FALSE(a->Wake().rebuildNow.TryTake());
  EXPECT_FALSE(a->Wake().fetchNow.TryTake());
  // This one line is from the first refresh.
  EXPECT_EQ(logLines("manifest updated").size(), 1u);
}

TEST_F(ManifestTest, BadManifestsLeaveTheStoredOneAlone) {
  setKV("device_token", "device-token-1");
  setKV("manifest", "{\"old\":1}");
  setKV("manifest_etag", "\"old\"");
  setKV("endpoints", R"(["wss://kept/agent/ws"])");
  fakes::Reply wrongType;
  wrongType.body = R"({"music":{"id":"x"}})";
  fakes::Reply wrongItem;
  wrongItem.body = R"({"music":[{"id":"x","duration_ms":"long"}]})";
  fakes::Reply garbage;
  garbage.body = "<html>oops</html>";
  fakes::Reply huge;
  // The two brackets around kManifestLimit spaces put the body two bytes over the limit.
  huge.body = "[" + std::string(client::kManifestLimit, ' ') + "]";
  fakes::Reply cut;
  cut.body = sampleManifest();
  // The body is a good manifest, so the cut alone has to make the fetch fail.
  cut.cutAfter = 50;
  fakes::Reply status;
  status.status = 503;
  // Replies are served in this order, one per refresh, so i == 5 below is the 503.
  server.Queue("GET", "/agent/manifest", {wrongType, wrongItem, garbage, huge, cut, status});
  for (int i = 0; i < 6; i++) {
    auto r = refresh();
    EXPECT_FALSE(r) << i;
    EXPECT_EQ(kv("manifest"), "{\"old\":1}") << i;
    EXPECT_EQ(kv("manifest_etag"), "\"old\"") << i;
    if (i == 5) {
      EXPECT_EQ(r.error().Text(), "manifest: HTTP 503");
    }
  }
  // A failed fetch must not move the tag: with a new tag beside the old text, a later 304 would
  // keep the old text for good.
  for (const auto& r : server.Requests("GET", "/agent/manifest")) EXPECT_EQ(r.Header("If-None-Match"), "\"old\"");
  EXPECT_EQ(kv("endpoints"), R"(["wss://kept/agent/ws"])");
  EXPECT_FALSE(a->Wake().rebuildNow.TryTake());
}

TEST_F(ManifestTest, AnswerWithoutETagStoresAnEmptyTagAndKeepsEndpoints) {
  setKV("device_token", "device-token-1");
  setKV("endpoints", R"(["wss://paired/agent/ws"])");
  server.SetManifest(sampleManifest(), "");
  ASSERT_TRUE(refresh());
  // The second refresh shows what is sent once an empty tag is stored.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(kv("manifest_etag"), "");
  EXPECT_EQ(kv("endpoints"), R"(["wss://paired/agent/ws"])");
  // Looks in the header map itself, so a header sent with an empty value would fail too.
  for (const auto& r : server.Requests("GET", "/agent/manifest")) EXPECT_EQ(r.headers.count("if-none-match"), 0u);
}

TEST_F(ManifestTest, LoopPassesSyncTheClockFirstAndWakeTheUpdateLoop) {
  setKV("device_token", "device-token-1");
  server.SetManifest(sampleManifest(), "\"v1\"");
  fakes::Reply down;
  down.status = 500;
  server.Queue("GET", "/agent/time", {down});  // the first pass's clock sync fails
  auto ctx = base::Context::Background().WithCancel();
  base::Status result = base::Ok();
  auto clock = clockSync();
  agent::ManifestLoop manifest(deps(), clock, periods.manifest);
  std::jthread loop([&] { result = manifest.Run(ctx); });
  // Declared after the thread, so it is destroyed first: when an assertion returns early, the
  // context is cancelled before the jthread joins.
  CancelOnExit stop{ctx};

  // The manifest is fetched although the clock sync before it failed.
  ASSERT_TRUE(eventually([&] { return !a->Status().ManifestOK().IsZero(); }));
  EXPECT_TRUE(a->Wake().updateNow.TryTake());
  auto warn = logLines("clock sync");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(R"("err":"time: HTTP 500")"), std::string::npos);

  // An unchanged manifest still wakes the update loop. Wake-ups that arrive while a pass runs
  // (held here by slow clock samples) queue exactly one more pass behind it.
  server.SetTime({{0ms, 60ms}});
  a->Wake().syncNow.Poke();
  // The second time request is the first sample of the second pass, so the pokes below arrive
  // while that pass is running.
  ASSERT_TRUE(eventually([&] { return server.Count("GET", "/agent/time") == 2; }));
  for (int i = 0; i < 5; i++) a->Wake().syncNow.Poke();
  // One manifest request for each pass: the first, the poked one, and one for all five pokes
  // together.
  ASSERT_TRUE(eventually([&] { return server.Count("GET", "/agent/manifest") == 3; }));
  ASSERT_TRUE(eventually([&] { return a->Wake().updateNow.TryTake(); }));
  // A fourth pass, had one been queued, would run before the loop waits again.
  ASSERT_TRUE(eventually([&] { return a->Wake().syncNow.Waiting(); }));
  EXPECT_EQ(server.Count("GET", "/agent/manifest"), 3u);
  // The failed sample ends the first sync at once; a pass takes three samples, then the manifest.
  std::vector<std::string> paths;
  for (const auto& r : server.Requests()) paths.push_back(r.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/agent/time", "/agent/manifest", "/agent/time", "/agent/time",
                                             "/agent/time", "/agent/manifest", "/agent/time", "/agent/time",
                                             "/agent/time", "/agent/manifest"}));
  ctx.Cancel();
  // Joining first makes it safe to read result, which the loop's thread writes.
  loop.join();
  EXPECT_FALSE(result);
}

// A refused token on either request of the manifest loop makes exactly one re-pairing, and the
// identity entries are gone when it starts.
TEST_F(ManifestTest, RefusedTokenRepairsOnce) {
  for (const char* path : {"/agent/manifest", "/agent/time"}) {
    SCOPED_TRACE(path);
    // The fixture is already set up, and is torn down once more after the test, so each path gets
    // a fresh one in this order.
    TearDown();
    SetUp();
    server.ClearRequests();
    server.SetToken("");
    lines.clear();
    useServerLink();
    // The entries must exist beforehand, or finding them gone would prove nothing. The last two
    // are not part of the identity and have to survive.
    for (auto k : {"manifest", "manifest_etag", "emergency", "clock_offset", "volume.main"}) setKV(k, "{}");
    setKV("device_token", "old-token");
    setKV("player_id", "old-player");
    server.SetManifest(sampleManifest(), "\"v2\"");
    fakes::Reply refused;
    refused.status = 401;
    server.Queue("GET", path, {refused});

    // Starts at -1, so a handler that never ran is not mistaken for zero leftovers.
    std::atomic<int> leftovers{-1};
    server.Handle("POST", "/agent/pair/start", [&](const fakes::RecordedRequest&) {
      int n = 0;
      for (auto k : {"device_token", "player_id", "manifest", "manifest_etag", "emergency"}) n += kv(k).has_value();
      leftovers = n;
      fakes::Reply r;
      r.status = 201;
      r.body = R"({"pairing_id":"p1","code":"111222","poll_secret":"s1","expires_in":600})";
      return r;
    });
    server.Handle("POST", "/agent/pair/poll", [&](const fakes::RecordedRequest&) {
      fakes::Reply r;
      r.body = R"({"status":"paired","device_token":"new-token","player_id":"new-player","endpoints":null})";
      // The new token is in force before the answer carrying it leaves, so the agent's next
      // request cannot be refused for it.
      server.SetToken("new-token");
      return r;
    });

    auto ctx = base::Context::Background().WithCancel();
    std::jthread run([&] { (void)a->Run(ctx); });
    CancelOnExit stop{ctx};
    // The new tag is stored last in the chain: refusal, cleared entries, pairing, then a fetch
    // with the new token.
    EXPECT_TRUE(eventually([&] { return kv("manifest_etag") == std::optional<std::string>("\"v2\""); }));
    ctx.Cancel();
    run.join();
    EXPECT_EQ(server.Count("POST", "/agent/pair/start"), 1u);
    EXPECT_EQ(leftovers.load(), 0);
    EXPECT_EQ(kv("device_token"), "new-token");
    EXPECT_EQ(kv("player_id"), "new-player");
    // Its value may have been replaced by a clock sync, so just its presence is checked.
    EXPECT_TRUE(kv("clock_offset").has_value());
    EXPECT_EQ(kv("volume.main"), "{}");
    EXPECT_EQ(logLines("device token rejected: pairing again").size(), 1u);
  }
}

TEST(EmergencyEntries, FirstUsableRenditionPerItemUpToTwoHundred) {
  protocol::Manifest m;
  for (int i = 0; i < 500; i++) {
    std::string id = "m" + std::to_string(i);
    if (i % 5 == 0) {
      m.Music.push_back(item(id, {rendition('a', 0), rendition('a', -1)}));  // nothing playable
    } else {
      // The first has no asset and the second no duration, so the third is taken: for m1 that is
      // 'b' with 1000 + 1 ms.
      m.Music.push_back(item(id, {rendition('a', -1), rendition('c', 0), rendition('b', 1000 + i)}));
    }
  }
  auto entries = agent::emergencyEntries(m);
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries[0], (agent::EmergencyEntry{"m1", "", std::string(64, 'b'), 1001}));
  // Four of every five items are usable, so 200 entries take 50 groups of five, m0 to m249, and
  // the last one is m249.
  EXPECT_EQ(entries[199].ItemID, "m249");

  // The emergency list wins over the music when it has items.
  m.Emergency = {item("e1", {rendition('e', 5000)})};
  entries = agent::emergencyEntries(m);
  // The music is still in the manifest, but does not fill up the list.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ItemID, "e1");
}

TEST_F(ManifestTest, EmergencyPoolStaysWhenTheManifestHasNone) {
  setKV("device_token", "device-token-1");
  protocol::Manifest m;
  m.Timezone = "Europe/Kyiv";
  m.Emergency = {item("e1", {rendition('e', 5000)}, "Calm")};
  server.SetManifest(protocol::EncodeManifest(m), "\"v1\"");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(kv("emergency"),
            R"([{"item_id":"e1","title":"Calm","asset":")" + std::string(64, 'e') + R"(","duration_ms":5000}])");
  protocol::Manifest none;
  none.Timezone = "Europe/Kyiv";
  // The single track has no duration, so this manifest yields no entries at all.
  none.Music = {item("m1", {rendition('a', 0)})};
  server.SetManifest(protocol::EncodeManifest(none), "\"v2\"");
  ASSERT_TRUE(refresh());
  // The new tag proves that the second manifest was accepted, so the pool was not kept merely
  // because the fetch failed.
  EXPECT_EQ(kv("manifest_etag"), "\"v2\"");
  auto pool = a->Store().Emergency();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 1u);
}

}  // namespace
}  // namespace agent_test
