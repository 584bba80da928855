/*
 * Drives the agent's pairing against the fake management server. Three tests run a pairing object
 * directly, and the last runs the whole agent so that its retry loop is covered too. The server's
 * answers are scripted before pairing starts, with SetPairing for the normal course and Queue for
 * single replies that come first. The results are then read from the key-value store, the code
 * file, the log and the requests the server recorded.
 */
#include <atomic>
#include <fstream>

#include "server_link_fixture.h"

namespace agent_test {
namespace {

using PairingTest = LinkTest;

// A file that cannot be opened gives an empty string, so a code file already removed shows up as a
// failed comparison.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(PairingTest, CodeIsShownWhilePendingAndTheIdentityIsStored) {
  fakes::PairingScript ps;
  ps.pollsUntilPaired = 3;
  server.SetPairing(ps);
  // The first poll fails on the server's side; polling goes on.
  fakes::Reply oops;
  oops.status = 502;
  server.Queue("POST", "/agent/pair/poll", {oops});
  // The code file lives only while polls say "pending": long enough here to be seen on a slow build.
  periods.pairing.pollEvery = 500ms;

  // Atomic because the test polls it while pairing still runs; result is a plain value and is read
  // only after the join.
  std::atomic<bool> done{false};
  base::Status result = base::Ok();
  std::string seenCode;
  std::jthread t([&] {
    result = pairing().Run(base::Context::Background());
    done = true;
  });
  // Watching done as well ends the wait early if Run returns without ever showing a code.
  ASSERT_TRUE(eventually([&] { return codeFileExists() || done; }));
  seenCode = readFile(dir / "pairing-code.txt");
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  t.join();
  ASSERT_TRUE(result) << result.error().Text();

  EXPECT_EQ(seenCode, "482913\n");
  EXPECT_FALSE(codeFileExists());
  EXPECT_EQ(kv("device_token"), "device-token-1");
  EXPECT_EQ(kv("player_id"), ps.playerID);
  // A pairing without endpoints stores the JSON text null; the key is not left out.
  EXPECT_EQ(kv("endpoints"), "null");
  // Without endpoints from the server the channel uses the URL derived from the base URL.
  std::string ws = server.URL();
  // Swaps the four letters of "http" for "ws" and keeps the host and port.
  ws.replace(0, 4, "ws");
  EXPECT_EQ(agent::endpoints(*a), std::vector<std::string>{ws + "/agent/ws"});
  // The queued 502 plus the three polls that the script needs make four.
  EXPECT_EQ(server.Count("POST", "/agent/pair/poll"), 4u);

  auto code = logLines("PAIRING CODE — enter it in the admin to connect this player");
  ASSERT_EQ(code.size(), 1u);
  EXPECT_NE(code[0].find(R"("code":"482913","expires_in_s":600)"), std::string::npos) << code[0];
  auto paired = logLines("paired");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_NE(paired[0].find(R"("player_id":")" + ps.playerID + "\""), std::string::npos);
  // The failed poll is a warning; "pending" answers are not logged.
  auto polls = logLines("pairing poll");
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_NE(polls[0].find(R"("err":"pair poll: HTTP 502")"), std::string::npos) << polls[0];

  auto start = server.Requests("POST", "/agent/pair/start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].body.find(R"("agent_version":"0.1.2")"), std::string::npos);
}

TEST_F(PairingTest, EndpointsFromThePairingAreStored) {
  fakes::PairingScript ps;
  ps.endpoints = std::vector<std::string>{"wss://a.example/agent/ws"};
  server.SetPairing(ps);
  ASSERT_TRUE(pairing().Run(base::Context::Background()));
  EXPECT_EQ(kv("endpoints"), R"(["wss://a.example/agent/ws"])");
  EXPECT_EQ(agent::endpoints(*a), std::vector<std::string>{"wss://a.example/agent/ws"});
}

TEST_F(PairingTest, FailuresRemoveTheCodeFile) {
  struct Case {
    const char* name;
    std::vector<fakes::Reply> polls;
    int startStatus;
    bool cancel;
    std::string want;
  };
  fakes::Reply gone;
  gone.status = 410;
  fakes::Reply notFound;
  notFound.status = 404;
  fakes::Reply flaky;
  flaky.status = 500;
  // In the first case the 500 is passed over and only the 410 after it ends the run. A 404 gives
  // the same error text as a 410.
  Case cases[] = {
      {"expired", {flaky, gone}, 201, false, "code expired"},
      {"unknown pairing", {notFound}, 201, false, "code expired"},
      {"start not 201", {}, 200, false, "pair start: HTTP 200"},
      {"cancelled", {}, 201, true, "stopped"},
  };
  for (auto& c : cases) {
    fakes::PairingScript ps;
    ps.startStatus = c.startStatus;
    // Far more polls than a case makes, so only a queued reply, the start status or the cancel can
    // end the run.
    ps.pollsUntilPaired = 1000;
    server.SetPairing(ps);
    server.Queue("POST", "/agent/pair/poll", c.polls);
    auto ctx = base::Context::Background().WithCancel();
    std::jthread canceller;
    if (c.cancel) {
      // Waiting for two polls makes the cancel arrive during polling, after the code has been
      // issued. Run then returns the error given to Cancel.
      canceller = std::jthread([&] {
        (void)eventually([&] { return server.Count("POST", "/agent/pair/poll") >= 2; });
        ctx.Cancel(base::Error("stopped"));
      });
    }
    auto r = pairing().Run(ctx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_FALSE(codeFileExists()) << c.name;
    EXPECT_FALSE(kv("device_token")) << c.name;
    // The canceller counts polls from zero: those of the earlier cases would otherwise satisfy its
    // condition at once.
    server.ClearRequests();
  }
}

TEST_F(PairingTest, RunPairsThenRetriesAfterExpiryWithANewCode) {
  useServerLink();
  fakes::Reply gone;
  gone.status = 410;
  // Only the first poll finds the code expired; the second attempt gets the default script and
  // succeeds.
  server.Queue("POST", "/agent/pair/poll", {gone});
  server.SetManifest("{}", "");
  auto ctx = base::Context::Background().WithCancel();
  std::jthread run([&] { (void)a->Run(ctx); });
  CancelOnExit stop{ctx};
  // The manifest is fetched with the device token, so a stored one shows that pairing is over and
  // the link loops have started.
  EXPECT_TRUE(eventually([&] { return kv("manifest").has_value(); }));
  ctx.Cancel();
  run.join();
  EXPECT_EQ(server.Count("POST", "/agent/pair/start"), 2u);
  auto retry = logLines("pairing failed, retrying");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_NE(retry[0].find(R"("err":"code expired")"), std::string::npos);
  EXPECT_EQ(kv("device_token"), "device-token-1");
}

}  // namespace
}  // namespace agent_test
