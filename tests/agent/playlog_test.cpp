/*
 * Follows a play record from the slot that was played, through the playlog table, to the
 * management server. The fixture tests store events and mostly run uploadLoop on a thread of its
 * own, then wait until the table or the request count reaches the expected state. Rows leave the
 * table when the server's answer lists them as accepted or rejected; after a failed upload they
 * stay. The PlayEvent tests at the end need neither store nor server and check how the fields are
 * computed.
 */
#include <nlohmann/json.hpp>

#include "agent/playback/playlog.h"
#include "playout_fixture.h"
#include "protocol/codec.h"
#include "server_link_fixture.h"
#include "state/sqlite.h"

namespace agent_test {
namespace {

// The number goes into PlayedMS, which lets a test tell events apart. StartedAt is the same for
// all of them, so it says nothing about their order.
protocol::PlayEvent ev(int n) {
  protocol::PlayEvent e;
  e.EventID = base::UUID::NewV4();
  e.OutputID = "audio-main";
  e.Role = "music";
  e.Result = "complete";
  e.StartedAt = *base::ParseRFC3339("2026-03-10T10:00:00Z");
  e.PlayedMS = n;
  return e;
}

fakes::Reply reply(int status, std::string body) {
  fakes::Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Starts from an agent that is already paired: the same token is put in the store and in the
// server, so uploads are authorized without a pairing run.
class PlaylogTest : public LinkTest {
 protected:
  int64_t clockAt = 1000;
  void SetUp() override {
    LinkTest::SetUp();
    // Each stored event gets its own second, so storing order is reading order.
    store->SetClocks({.pc = [this] { return base::Time::Utc(base::SysTime(std::chrono::seconds(clockAt++))); }});
    setKV("device_token", "device-token-1");
    server.SetToken("device-token-1");
  }
  // Returns the ids in the order stored, which is also the order in which the rows are read back.
  std::vector<std::string> storeEvents(int n) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      auto e = ev(i);
      EXPECT_TRUE(agent::recordPlay(*store, e));
      ids.push_back(e.EventID.String());
    }
    return ids;
  }
  size_t stored() {
    // The lowest time and an empty id place the cursor before the first row, so the whole table is
    // counted.
    auto rows = store->PlaylogAfter(std::numeric_limits<int64_t>::min(), "", 1 << 20);
    return rows ? rows->size() : 0;
  }
  static size_t batchSize(const fakes::RecordedRequest& r) { return nlohmann::json::parse(r.body).size(); }
};

// A full disk or a locked database for a while loses no play: what cannot be stored is kept and
// stored with the next play, or at the upload loop's next turn.
TEST_F(PlaylogTest, PlaysThatCannotBeStoredAreKeptUntilTheyCanBe) {
  // A second connection to the agent's own database file. The trigger it creates aborts each
  // insert into playlog, while reads go on working.
  auto db = state::Db::Open((dir / "agent.db").string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Exec("CREATE TRIGGER full BEFORE INSERT ON playlog BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  agent::PlayLog plays(store.get(), a->Log());
  plays.Record(ev(1));
  plays.Record(ev(2));
  EXPECT_EQ(stored(), 0u);
  EXPECT_EQ(plays.Kept(), 2u);
  EXPECT_EQ(logLines("record play").size(), 1u);  // once, not for every play
  EXPECT_FALSE(plays.Flush());

  ASSERT_TRUE(db->Exec("DROP TRIGGER full"));
  // With inserts possible again, this one call stores the two kept plays first and then its own,
  // which gives 1, 2, 3 below.
  plays.Record(ev(3));
  EXPECT_EQ(plays.Kept(), 0u);
  auto rows = store->PlaylogAfter(std::numeric_limits<int64_t>::min(), "", 10);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  std::vector<int64_t> played;
  for (const auto& r : *rows) played.push_back(protocol::Decode<protocol::PlayEvent>(r.body)->PlayedMS);
  EXPECT_EQ(played, (std::vector<int64_t>{1, 2, 3}));  // in the order they were played

  // Without a new play, the upload loop stores what was kept before it uploads.
  ASSERT_TRUE(db->Exec("CREATE TRIGGER full BEFORE INSERT ON playlog BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // Recorded through the agent's own PlayLog, the one the upload loop flushes, and before the
  // trigger is dropped, so that the event has to be kept in memory.
  a->Plays().Record(ev(4));
  ASSERT_TRUE(db->Exec("DROP TRIGGER full"));
  auto ctx = base::Context::Background().WithCancel();
  std::jthread t([&] { (void)agent::uploadLoop(*a, ctx, 1h); });
  CancelOnExit guard{ctx};
  // The three rows from before and the kept one fit into a single post. The server counts a post
  // before its answer can clear the rows, so both conditions are awaited.
  EXPECT_TRUE(eventually([&] { return server.Count("POST", "/agent/playlog") == 1 && stored() == 0; }));
  EXPECT_EQ(a->Plays().Kept(), 0u);
}

TEST_F(PlaylogTest, AnEventStoredTwiceIsKeptOnceAsFirstStored) {
  auto e = ev(5);
  ASSERT_TRUE(agent::recordPlay(*store, e));
  auto again = e;
  // Same EventID, different content: the second store reports success but changes nothing, so 5 is
  // read back and not 99.
  again.PlayedMS = 99;
  ASSERT_TRUE(agent::recordPlay(*store, again));
  auto got = agent::pendingPlays(*store, 200);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].PlayedMS, 5);
}

// Undecodable rows at the head of the queue used to fill every read, so nothing behind them was
// ever uploaded.
TEST_F(PlaylogTest, BadRowsAtTheHeadDoNotHideTheEventsBehindThem) {
  // 250 bad rows are more than the limit of 200 passed below, so a single read of 200 rows would
  // find nothing usable. The ids are well formed; only the bodies fail to decode.
  for (int i = 0; i < 250; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    ASSERT_TRUE(store->PlaylogInsert(id, "{not json"));
  }
  auto good = storeEvents(3);
  auto got = agent::pendingPlays(*store, 200);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*got)[i].EventID.String(), good[i]);

  // The loop uploads them and leaves the bad rows where they are.
  auto ctx = base::Context::Background().WithCancel();
  std::jthread t([&] { (void)agent::uploadLoop(*a, ctx, 1h); });
  CancelOnExit guard{ctx};
  // 253 rows less the three good ones. The bad rows that remain cause no further post.
  ASSERT_TRUE(eventually([&] { return stored() == 250; }));
  EXPECT_EQ(server.Count("POST", "/agent/playlog"), 1u);
}

TEST_F(PlaylogTest, FullBatchesDrainAtOnceThenTheLoopWaits) {
  // 450 events make two full batches of 200 and a rest of 50. With a period of 1h, all three posts
  // must come from the loop's first turn.
  storeEvents(450);
  auto ctx = base::Context::Background().WithCancel();
  // Lets the test see when the loop has gone to wait. Declared before the thread, it outlives the
  // loop that uses it.
  base::WakeQueue wake;
  std::jthread t([&] { (void)agent::uploadLoop(*a, ctx, 1h, &wake); });
  CancelOnExit guard{ctx};
  ASSERT_TRUE(eventually([&] { return stored() == 0; }));
  // A fourth post would follow at once if the loop did not wait: it would come before the wait.
  ASSERT_TRUE(eventually([&] { return wake.Waiting(); }));
  auto posts = server.Requests("POST", "/agent/playlog");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(batchSize(posts[0]), 200u);
  EXPECT_EQ(batchSize(posts[1]), 200u);
  EXPECT_EQ(batchSize(posts[2]), 50u);
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer device-token-1");
}

TEST_F(PlaylogTest, AnswersDecideWhatLeavesTheQueue) {
  auto ids = storeEvents(3);
  // The first accepted, the second rejected, the third not mentioned: it stays for the next batch.
  server.Queue("POST", "/agent/playlog",
               {reply(200, nlohmann::json{{"accepted", {ids[0]}}, {"rejected", {ids[1]}}}.dump())});
  auto ctx = base::Context::Background().WithCancel();
  std::jthread t([&] { (void)agent::uploadLoop(*a, ctx, 1h); });
  CancelOnExit guard{ctx};
  // An accepted and a rejected event both leave the table, so one of the three remains.
  ASSERT_TRUE(eventually([&] { return stored() == 1; }));
  auto left = agent::pendingPlays(*store, 200);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].EventID.String(), ids[2]);
  EXPECT_EQ(logLines("playlog events rejected by the server").size(), 1u);
}

TEST_F(PlaylogTest, ServerFailuresKeepEventsAndARefusedTokenEndsTheLoop) {
  storeEvents(2);
  server.Queue("POST", "/agent/playlog", {reply(503, "{}")});
  auto ctx = base::Context::Background().WithCancel();
  base::Status result = base::Ok();
  {
    std::jthread t([&] { result = agent::uploadLoop(*a, ctx, 30ms); });
    CancelOnExit guard{ctx};
    ASSERT_TRUE(eventually([&] { return stored() == 0; }));
  }
  auto warn = logLines("playlog upload");
  // One warning for the 503; the retry 30ms later sends the same two events and succeeds.
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find("\"pending\":2"), std::string::npos) << warn[0];
  EXPECT_NE(warn[0].find("HTTP 503"), std::string::npos) << warn[0];

  storeEvents(1);
  server.SetToken("another-token");
  auto ctx2 = base::Context::Background().WithCancel();
  CancelOnExit guard{ctx2};
  // Called on the test's own thread, since the loop must return by itself once the server refuses
  // the stored token. The event stays in the table for a later upload.
  auto r = agent::uploadLoop(*a, ctx2, 30ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Unauthorized()));
  EXPECT_EQ(stored(), 1u);
}

// An ad on a display counts as played with sound under duck_music, but not under mute or without a
// policy. An item id that is not a UUID is left out of the event without failing it.
TEST(PlayEvent, FieldsFollowTheSlotAndTheOutput) {
  auto a = agent::Agent::Create({.version = "0.1"});
  base::Time now = *base::ParseRFC3339("2026-03-10T10:00:05Z");
  playout::Slot ad;
  ad.Output = "screen";
  ad.Role = playout::SlotRole::Ad;
  ad.ItemID = "00000000-0000-4000-8000-000000000102";
  ad.Campaign = "00000000-0000-4000-8000-000000000101";
  ad.Asset = std::string(64, 'a');
  ad.Lang = "uk";
  playout::Slot pool;
  pool.Role = playout::SlotRole::Emergency;
  pool.ItemID = "calm-pad";  // not a UUID: left out
  struct Case {
    const char* name;
    playout::Output out;
    playout::Slot slot;
    bool withSound;
    bool hasItem;
    bool hasCampaign;
  } cases[] = {
      {"ad on a screen ducking music", makeOutput("screen", "display", "duck_music"), ad, true, true, true},
      {"ad on a muted screen", makeOutput("screen", "display", "mute"), ad, false, true, true},
      {"ad on a screen without policy", makeOutput("screen", "display"), ad, false, true, true},
      {"pool item on a sound output", makeOutput("audio-main", "audio"), pool, true, false, false},
  };
  for (const auto& c : cases) {
    auto e = agent::event(*a, now, c.out, c.slot);
    EXPECT_EQ(e.WithSound, c.withSound) << c.name;
    EXPECT_EQ(e.ItemID.has_value(), c.hasItem) << c.name;
    EXPECT_EQ(e.CampaignID.has_value(), c.hasCampaign) << c.name;
    EXPECT_EQ(e.Role, playout::SlotRoleText(c.slot.Role)) << c.name;
    // The pool slot has no Output set, so "audio-main" can only come from the output record.
    EXPECT_EQ(e.OutputID, c.out.ID) << c.name;
    EXPECT_EQ(e.StartedAt, now) << c.name;
    EXPECT_FALSE(e.ClockOK) << c.name;
  }
}

// The third argument is the upper limit in milliseconds: 1.5 s stays 1500 under a limit of 180000,
// while 5 minutes, or 300000, is cut to 90000.
TEST(PlayEvent, PlayedTimeIsCapped) {
  base::Time s = *base::ParseRFC3339("2026-03-10T10:00:00Z");
  EXPECT_EQ(agent::playedMS(s, s.Add(std::chrono::milliseconds(1500)), 180000), 1500);
  EXPECT_EQ(agent::playedMS(s, s.Add(std::chrono::minutes(5)), 90000), 90000);
  EXPECT_EQ(agent::playedMS(s, s.Add(std::chrono::seconds(3)), 0), 0);  // missing, or refused by mpv
  // An end before the start, as after a clock set back, gives 0 and not -3000.
  EXPECT_EQ(agent::playedMS(s, s.Add(-std::chrono::seconds(3)), 1000), 0);
}

}  // namespace
}  // namespace agent_test
