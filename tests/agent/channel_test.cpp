// The command channel against the fake server's WebSocket listener on 127.0.0.1.
#include "agent/link/channel.h"
#include "agent/commands/commands.h"

#include <gmock/gmock.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "fakes/fake_ws.h"
#include "server_link_fixture.h"

namespace agent_test {
namespace {

using nlohmann::json;

// Each step gives how long the last connection lasted and the bound expected for the next wait.
// The bound doubles from 1 s, and after 32 s it stops at 60 instead of 64. A connection of more
// than a minute brings it back to 1 s.
TEST(Backoff, CapDoublesOnQuickFailuresAndFallsBackAfterALongConnection) {
  agent::ChannelPeriods p;
  agent::Backoff b(p);
  struct Step {
    base::Duration lasted;
    base::Duration bound;
  };
  const Step steps[] = {
      {1s, 1s},  {1s, 2s},  {1s, 4s},   {1s, 8s}, {1s, 16s}, {1s, 32s},
      {1s, 60s}, {1s, 60s}, {2min, 1s}, {1s, 2s}, {1s, 4s},  {60s, 8s},  // exactly a minute is not long
      {61s, 1s},
  };
  for (size_t i = 0; i < std::size(steps); ++i) EXPECT_EQ(b.next(steps[i].lasted), steps[i].bound) << "step " << i;
}

// Gives the agent a token and the address of the fake server, the two things the channel reads
// from the store. A test scripts the server and adjusts cp before it calls start().
class ChannelTest : public LinkTest {
 protected:
  fakes::FakeWSServer ws;
  agent::ChannelPeriods cp;

  void SetUp() override {
    LinkTest::SetUp();
    setKV("device_token", "tok-1");
    setKV("endpoints", json::array({ws.URL()}).dump());
    // One hour keeps heartbeats out of the tests that do not ask for them, and the small caps
    // below make reconnecting take milliseconds.
    cp.heartbeat = 1h;
    cp.manifestDelay = 0s;
    cp.firstCap = 10ms;
    cp.maxCap = 40ms;
    cp.handshakeLimit = 2s;
  }

  // Runs the channel loop in its own task; the result lands in `result`.
  struct Running {
    base::Context ctx = base::Context::Background().WithCancel();
    std::optional<base::Status> result;
    std::atomic<bool> done{false};
    std::jthread task;
    // The loop watches ctx and not the thread's own stop request, so ctx has to be cancelled
    // first. Assigning an empty thread then joins the old one; without the cancel, that join could
    // wait for ever.
    ~Running() {
      ctx.Cancel();
      task = {};
    }
  };
  // Under the agent's stopping context, as in a run: a stop the channel asks for ends it.
  std::unique_ptr<Running> start() {
    auto r = std::make_unique<Running>();
    r->ctx = a->Stopping().WithCancel();
    // The object lives on the heap, so this pointer stays valid when the unique_ptr is handed to
    // the caller, and the destructor joins the thread before the object goes.
    Running* raw = r.get();
    r->task = std::jthread([this, raw] {
      // The result is written before done is set, so a test that has seen done may read it.
      raw->result = agent::channelLoop(*a, raw->ctx, cp);
      raw->done = true;
    });
    return r;
  }

  static std::string cmd(const std::string& id, const std::string& name, json args = json::object()) {
    return json{{"t", "cmd"}, {"cmd_id", id}, {"name", name}, {"args", args}}.dump();
  }
  std::vector<json> acks() {
    std::vector<json> out;
    for (const auto& f : ws.Frames("ack")) out.push_back(json::parse(f.text));
    return out;
  }
};

constexpr const char* kID = "0b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d";

TEST_F(ChannelTest, HelloWithTokenThenHeartbeatsWithStatusAndConnectedFlag) {
  cp.heartbeat = 50ms;
  auto run = start();
  ASSERT_TRUE(eventually([&] { return ws.Frames("heartbeat").size() >= 2; }));
  EXPECT_TRUE(a->Status().Connected());
  auto hs = ws.Handshakes();
  ASSERT_EQ(hs.size(), 1u);
  // The token stored in SetUp travels in the handshake's header and not in the hello.
  EXPECT_EQ(hs[0].headers["authorization"], "Bearer tok-1");
  auto frames = ws.Frames();
  auto hello = json::parse(frames.at(0).text);
  EXPECT_EQ(hello["t"], "hello");
  EXPECT_EQ(hello["version"], "0.1.2");
  EXPECT_TRUE(hello["capabilities"].is_object());
  auto hb = ws.Frames("heartbeat");
  // The first heartbeat waits a whole period after the hello (less what the hello's own way to
  // the server took longer than the heartbeat's: arrivals are timed, not sends).
  EXPECT_GE(hb[0].at - frames[0].at, 45ms);
  EXPECT_TRUE(json::parse(hb[0].text)["status"].is_object());
  EXPECT_EQ(logLines("command channel up").size(), 1u);
  // Destroying the run cancels and joins the loop, so the flag has its final value when it is read
  // next.
  run.reset();
  EXPECT_FALSE(a->Status().Connected());
}

// The notice carries no manifest. It only wakes the loop that fetches one, and manifestDelay of 0
// s makes that happen at once.
TEST_F(ChannelTest, ManifestNoticeWakesTheManifestLoop) {
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    p.Send(R"({"t":"manifest"})");
  });
  auto run = start();
  EXPECT_TRUE(eventually([&] { return a->Wake().syncNow.TryTake(); }));
}

TEST_F(ChannelTest, CommandSentTwiceRunsOnceAndTheSecondAckIsADuplicate) {
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    p.Send(cmd(kID, "sync"));
    // The repeat is sent only after the first ack, so it meets a command already recorded as
    // executed.
    p.ReadType("ack");
    p.Send(cmd(kID, "sync"));
  });
  auto run = start();
  ASSERT_TRUE(eventually([&] { return acks().size() == 2; }));
  auto got = acks();
  EXPECT_EQ(got[0], (json{{"t", "ack"}, {"cmd_id", kID}, {"ok", true}}));  // an empty result is left out
  EXPECT_EQ(got[1], (json{{"t", "ack"}, {"cmd_id", kID}, {"ok", true}, {"result", {{"duplicate", true}}}}));
  EXPECT_EQ(logLines("command executed").size(), 1u);
}

TEST_F(ChannelTest, DuplicateCarriesTheStoredResultAndOk) {
  // The stored result contains duplicate as false to show that the answer sets it to true whatever
  // was stored. The error and the ok of the first execution are passed on unchanged.
  ASSERT_TRUE(store->RecordExecuted(kID, false, R"({"error":"no_display","duplicate":false})"));
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    p.Send(cmd(kID, "sync"));
  });
  auto run = start();
  ASSERT_TRUE(eventually([&] { return acks().size() == 1; }));
  EXPECT_EQ(acks()[0]["ok"], false);
  EXPECT_EQ(acks()[0]["result"], (json{{"duplicate", true}, {"error", "no_display"}}));
  // The sync loop was not woken, so the command did not run a second time.
  EXPECT_FALSE(a->Wake().syncNow.TryTake());
}

TEST_F(ChannelTest, UndecodableFramesAreIgnoredAndReadingGoesOn) {
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    p.Send("not json");
    p.Send("[1,2]");
    p.Send(R"({"t":"what"})");
    p.Send(R"({"t":"cmd","name":"sync"})");
    p.Send(R"({"t":"cmd","cmd_id":"not-a-uuid","name":"sync"})");
    p.Send(R"({"t":"cmd","cmd_id":7,"name":"sync"})");
    // This frame shares its id with the valid command at the end. Had it been executed, the last
    // one would come back as a duplicate and not as not_implemented.
    p.Send(R"({"t":"cmd","cmd_id":")" + std::string(kID) + R"(","name":"sync","args":[1]})");
    // A valid command in a binary frame, under an id of its own: if it were accepted, a second ack
    // would appear.
    p.SendBinary(cmd("1b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d", "sync"));
    // A well-formed command with an unknown name is answered, unlike the frames above. Being the
    // last one sent, its ack shows that the others were read and passed over.
    p.Send(cmd(kID, "nonsense"));
  });
  auto run = start();
  ASSERT_TRUE(eventually([&] { return acks().size() == 1; }));
  EXPECT_EQ(acks()[0],
            (json{{"t", "ack"}, {"cmd_id", kID}, {"ok", false}, {"result", {{"error", "not_implemented"}}}}));
  // Still the first connection: a bad frame does not end it.
  EXPECT_EQ(ws.Accepted(), 1);
}

TEST_F(ChannelTest, OversizedMessageEndsTheConnectionAndTheChannelReconnects) {
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    // One byte more than 1 MiB. Only the first connection sends it, so the second can stay up.
    if (p.Conn() == 1) p.Send(std::string((size_t{1} << 20) + 1, 'x'));
  });
  auto run = start();
  ASSERT_TRUE(eventually([&] { return ws.Accepted() >= 2; }));
  auto down = logLines("command channel down, reconnecting");
  ASSERT_FALSE(down.empty());
  EXPECT_THAT(down[0], ::testing::HasSubstr(ws.URL()));
}

// A refusal of the token, whether as an HTTP status or as a close code after the upgrade, must end
// the loop with an error the caller can recognise, as retrying with the same token cannot help.
TEST_F(ChannelTest, RefusedTokenEndsTheLoopAsUnauthorized) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeWSServer&)> script;
  };
  const Case cases[] = {
      {"401", [](fakes::FakeWSServer& s) { s.Refuse({401}); }},
      {"403", [](fakes::FakeWSServer& s) { s.Refuse({403}); }},
      {"close 4401", [](fakes::FakeWSServer& s) { s.OnConnect([](fakes::WSPeer& p) { p.Close(4401); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeWSServer srv;
    setKV("endpoints", json::array({srv.URL()}).dump());
    c.script(srv);
    // Declared after srv, so the loop is cancelled and joined before its server goes away.
    auto run = start();
    ASSERT_TRUE(eventually([&] { return run->done.load(); }));
    ASSERT_FALSE(*run->result);
    EXPECT_TRUE(base::Is(run->result->error(), base::Unauthorized())) << run->result->error().Text();
    // A single handshake shows that the refusal was not retried.
    EXPECT_EQ(srv.Handshakes().size(), 1u);
  }
}

TEST_F(ChannelTest, OtherRefusalsAndStalledHandshakesAreRetried) {
  // The two refusals are used up in turn, so the third handshake is accepted: 3 handshakes and 2
  // log lines.
  ws.Refuse({500, 404});
  auto run = start();
  ASSERT_TRUE(eventually([&] { return ws.Accepted() == 1; }));
  EXPECT_EQ(ws.Handshakes().size(), 3u);
  EXPECT_EQ(logLines("command channel down, reconnecting").size(), 2u);

  fakes::FakeWSServer stalled;
  stalled.StallHandshake(true);
  cp.handshakeLimit = 100ms;
  // Calls a single session without the loop around it, which would retry and hide the error of the
  // timeout.
  auto st = agent::session(*a, base::Context::Background(), stalled.URL(), cp);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), ::testing::HasSubstr("timed out"));
}

// Neither side sends anything here, so the cancellation itself has to wake the waiting read.
TEST_F(ChannelTest, CancellationEndsAQuietConnection) {
  auto run = start();
  ASSERT_TRUE(eventually([&] { return a->Status().Connected(); }));
  run->ctx.Cancel();
  ASSERT_TRUE(eventually([&] { return run->done.load(); }));
  EXPECT_TRUE(base::Is(run->result->error(), base::Canceled()));
}

TEST_F(ChannelTest, AHeartbeatThatCannotBeWrittenEndsTheConnection) {
  // A server that stops reading: large heartbeats soon fill the socket buffers and a write runs
  // past its limit, while reading alone would wait for ever.
  std::atomic<bool> release{false};
  ws.OnConnect([&release](fakes::WSPeer& p) {
    p.ReadType("hello");
    if (p.Conn() == 1) eventually([&] { return release.load(); }, std::chrono::seconds(60));
  });
  // Puts 256 KiB into the status carried by every heartbeat, so that the buffers fill after fewer
  // of them.
  a->Status().Set("padding", std::string(256 << 10, 'x'));
  cp.heartbeat = 2ms;
  cp.writeLimit = 200ms;
  auto run = start();
  // Filling the socket buffers takes many heartbeats; a sanitizer on a loaded machine needs time.
  bool again = eventually([&] { return ws.Accepted() >= 2; }, std::chrono::seconds(60));
  // Set before the assertion, because a failed ASSERT_TRUE leaves the test at once and the
  // server's script would go on waiting for up to 60 s.
  release = true;
  ASSERT_TRUE(again);
  auto down = logLines("command channel down, reconnecting");
  ASSERT_FALSE(down.empty());
  // The logged reason must name the heartbeat, which shows that the write failed and that the
  // connection did not end for some other cause.
  EXPECT_THAT(down[0], ::testing::HasSubstr("heartbeat"));
}

TEST_F(ChannelTest, RestartIsAcknowledgedBeforeTheProcessExitsWithThree) {
  ws.OnConnect([](fakes::WSPeer& p) {
    p.ReadType("hello");
    p.Send(cmd(kID, "restart"));
  });
  auto run = start();
  // The command only asks for a stop; the exit status 3 is worked out from that request, so the
  // test process itself goes on.
  ASSERT_TRUE(eventually([&] { return agent::ExitStatus(a->StopRequested()) == 3; }));
  // The stop ends the connection, so an ack not written before it never arrives; the server may
  // still be reading one that was.
  ASSERT_TRUE(eventually([&] { return acks().size() == 1; }));
  EXPECT_EQ(acks()[0]["ok"], true);
}

}  // namespace
}  // namespace agent_test

namespace agent_test {
namespace {

// Every key gets the same value, so a key that still reads x was left alone. The identity, the
// manifest, the endpoints and the clock offset stay, while the manifest's etag and the local
// volume and device choices go.
TEST_F(LinkTest, ResetDBDropsLocalOverridesAndKeepsTheIdentity) {
  auto c = cache::Cache::Open((dir / "cache").string());
  ASSERT_TRUE(c) << c.error().Text();
  a->Given().cache = c->get();
  for (const char* k : {"device_token", "player_id", "manifest", "endpoints", "clock_offset", "manifest_etag",
                        "volume.a1", "audio_device.a1"}) {
    setKV(k, "x");
  }
  ASSERT_TRUE(store->RecordExecuted("0b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d", true, "{}"));
  auto id = *base::UUID::Parse("1b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d");
  auto r = agent::runCommand(*a, base::Context::Background(), "reset_db", {}, id);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.result.Dump(), R"({"cache_files":0})");
  for (const char* k : {"device_token", "player_id", "manifest", "endpoints", "clock_offset"})
    EXPECT_EQ(kv(k), "x") << k;
  for (const char* k : {"manifest_etag", "volume.a1", "audio_device.a1"}) EXPECT_EQ(kv(k), std::nullopt) << k;
  auto rec = store->Executed("0b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d");
  // The lookup itself works but finds nothing: the record of executed commands is emptied too, so
  // an old id would no longer count as a duplicate.
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->has_value());
  // Both loops are woken, one to fetch the manifest and one to plan again without the dropped
  // overrides.
  EXPECT_TRUE(a->Wake().syncNow.TryTake());
  EXPECT_TRUE(a->Wake().rebuildNow.TryTake());
}

// Runs the commands directly, without a channel. Sync with a capital letter is unknown, so names
// are compared exactly, and a command with nothing to report answers with an empty object.
TEST_F(LinkTest, CommandsAnswerTheirResults) {
  struct Case {
    const char* name;
    bool ok;
    const char* result;
  };
  const Case cases[] = {
      {"sync", true, "{}"},
      {"restart", true, "{}"},
      {"update", false, R"({"error":"updates_off","version":"0.1.2"})"},
      {"Sync", false, R"({"error":"not_implemented"})"},
  };
  auto id = *base::UUID::Parse("1b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d");
  for (const auto& c : cases) {
    auto r = agent::runCommand(*a, base::Context::Background(), c.name, {}, id);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.result.Dump(), c.result) << c.name;
  }
}

}  // namespace
}  // namespace agent_test
