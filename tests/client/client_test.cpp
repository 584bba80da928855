/*
 * Runs Client against a FakeServer and checks both ends of an exchange: what the caller gets back
 * and which request the server recorded. The ClientTest fixture gives each of its tests a fresh
 * server that accepts one token, and a client with a two-second limit. Tests script the server
 * first and then call the client. Queued replies are used up in order, so the calls must follow
 * the same sequence as the replies. Tests that need another time limit, base URL or a vanished
 * server build their own Client.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;

// 63 + 1 = 64 characters, the length of a SHA-256 in hex, because Media refuses a name that is not
// one.
const std::string kSha = std::string(63, 'a') + "1";

Reply status(int code, std::string body = "") {
  Reply r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : client_(server_.URL(), Options{2s}) { server_.SetToken("tok"); }

  // Must stay declared before client_: members are initialised in this order, and client_ is built
  // from the server's URL.
  fakes::FakeServer server_;
  Client client_;
  base::Context ctx_ = base::Context::Background();
};

TEST(ClientURL, PrefixAndTrailingSlashes) {
  fakes::FakeServer server;
  Client c(server.URL() + "/tenant//", Options{2s});
  // The path prefix survives but both trailing slashes go, so joining it with /agent/manifest
  // gives a single slash between them.
  EXPECT_EQ(c.BaseURL(), server.URL() + "/tenant");
  (void)c.Manifest(base::Context::Background(), "tok", "");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/tenant/agent/manifest");
}

// A stored JSON list with entries wins. An empty string, null, an empty list or text that is not
// JSON falls back to an address derived from the base: http becomes ws, https becomes wss, and
// /agent/ws follows the base path, with a trailing slash not doubled.
TEST(ClientEndpoints, StoredListOrDerivedURL) {
  struct Case {
    std::string base, stored;
    std::vector<std::string> want;
  } cases[] = {
      {"https://srv.example/api/", "", {"wss://srv.example/api/agent/ws"}},
      {"http://127.0.0.1:8080", "", {"ws://127.0.0.1:8080/agent/ws"}},
      {"https://a", "null", {"wss://a/agent/ws"}},
      {"https://a", "[]", {"wss://a/agent/ws"}},
      {"https://a", "garbage", {"wss://a/agent/ws"}},
      {"https://a", R"(["wss://b/ws","wss://c/ws"])", {"wss://b/ws", "wss://c/ws"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Endpoints(c.base, c.stored), c.want) << c.base << " " << c.stored;
}

TEST_F(ClientTest, ManifestConditionalRequests) {
  server_.SetManifest(R"({"player_id":"x"})", "\"v1\"");
  auto full = client_.Manifest(ctx_, "tok", "");
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_FALSE(full->notModified);
  EXPECT_EQ(full->body, R"({"player_id":"x"})");
  EXPECT_EQ(full->etag, "\"v1\"");

  auto same = client_.Manifest(ctx_, "tok", "\"v1\"");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->notModified);
  EXPECT_EQ(same->etag, "\"v1\"");
  // A not-modified answer brings the tag but no body, so the caller has to keep its earlier copy
  // of the manifest.
  EXPECT_EQ(same->body, "");

  auto reqs = server_.Requests("GET", "/agent/manifest");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].headers.count("if-none-match"), 0u);
  EXPECT_EQ(reqs[1].Header("If-None-Match"), "\"v1\"");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok");

  server_.SetManifest("{}", "");
  auto noTag = client_.Manifest(ctx_, "tok", "\"v1\"");
  ASSERT_TRUE(noTag);
  // The tag that was sent must not be echoed here, or the old tag would be stored beside the new
  // body.
  EXPECT_EQ(noTag->etag, "");
}

// A tag counts when it is a quoted string, optionally after an uppercase W/, with no quote, space
// or line break inside; bytes above 0x7F are accepted. The line break matters because the tag is
// copied into a request header, where CR LF would start another header.
TEST(EntityTag, OnlyValidTagsCount) {
  struct Case {
    std::string tag;
    bool valid;
  } cases[] = {
      {"\"v1\"", true},    {"W/\"v1\"", true},
      {"\"\"", true},      {"\"caf\xc3\xa9\"", true},
      {"v1", false},       {"", false},
      {"\"v1", false},     {"\"a\"b\"", false},
      {"\"a b\"", false},  {"\"a\r\nX-Evil: 1\"", false},
      {"\"a\nb\"", false}, {"w/\"v1\"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEntityTag(c.tag), c.valid) << c.tag;
}

TEST_F(ClientTest, InvalidEntityTagsAreNeitherSentNorKept) {
  server_.SetManifest("{}", "unquoted");
  // A malformed tag from the caller does not fail the call. It is left out, so the request goes
  // unconditional and brings a full answer.
  auto m = client_.Manifest(ctx_, "tok", "\"v1\r\nX-Evil: 1\"");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_FALSE(m->notModified);
  // The server's unquoted tag is dropped too, so it cannot be stored and offered on a later
  // request.
  EXPECT_EQ(m->etag, "");
  auto reqs = server_.Requests("GET", "/agent/manifest");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.count("if-none-match"), 0u);
  EXPECT_EQ(reqs[0].headers.count("x-evil"), 0u);
}

TEST_F(ClientTest, OnlyHTTPAndHTTPSAreReached) {
  Client local("file:///etc/passwd", Options{2s});
  auto direct = local.Manifest(ctx_, "tok", "");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().Text().find("only http and https URLs are allowed"), std::string::npos)
      << direct.error().Text();

  // The scheme rule covers redirect targets as well: the first request here is ordinary http, and
  // only its Location names another scheme.
  Reply redirect = status(302);
  redirect.headers = {{"Location", "file:///etc/passwd"}};
  server_.Queue("GET", "/agent/manifest", {redirect});
  auto moved = client_.Manifest(ctx_, "tok", "");
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().Text().find("only http and https URLs are allowed"), std::string::npos)
      << moved.error().Text();
}

TEST_F(ClientTest, StatusesMapToOutcomes) {
  // 401 and 403 both become Unauthorized, while other failures keep the operation's name and the
  // code in their text. The four calls below consume these replies in order.
  server_.Queue("GET", "/agent/manifest", {status(401), status(403), status(503), status(404)});
  EXPECT_TRUE(base::Is(client_.Manifest(ctx_, "tok", "").error(), base::Unauthorized()));
  EXPECT_TRUE(base::Is(client_.Manifest(ctx_, "tok", "").error(), base::Unauthorized()));
  EXPECT_EQ(client_.Manifest(ctx_, "tok", "").error().Text(), "manifest: HTTP 503");
  EXPECT_EQ(client_.Manifest(ctx_, "tok", "").error().Text(), "manifest: HTTP 404");

  server_.Queue("GET", "/agent/time", {status(403), status(500)});
  EXPECT_TRUE(base::Is(client_.ServerTime(ctx_, "tok").error(), base::Unauthorized()));
  EXPECT_EQ(client_.ServerTime(ctx_, "tok").error().Text(), "time: HTTP 500");

  server_.Queue("POST", "/agent/playlog", {status(401), status(502)});
  EXPECT_TRUE(base::Is(client_.PostPlaylog(ctx_, "tok", {}).error(), base::Unauthorized()));
  EXPECT_EQ(client_.PostPlaylog(ctx_, "tok", {}).error().Text(), "playlog: HTTP 502");

  // A refused token on a screenshot keeps its HTTP text for the command's answer.
  auto id = base::UUID::NewV4();
  server_.Queue("POST", "/agent/screenshots/" + id.String(), {status(401), status(403), status(500)});
  for (int code : {401, 403}) {
    auto shot = client_.UploadScreenshot(ctx_, "tok", "jpeg", id);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().Text(), "HTTP " + std::to_string(code));
    EXPECT_TRUE(base::Is(shot.error(), base::Unauthorized())) << code;
  }
  auto failed = client_.UploadScreenshot(ctx_, "tok", "jpeg", id);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(base::Is(failed.error(), base::Unauthorized()));
}

TEST_F(ClientTest, ManifestBodyIsCutAt32MiB) {
  std::string big(kManifestLimit + 1000, 'x');
  server_.SetManifest(big, "\"big\"");
  // 32 MiB take longer than the fixture's short time-out on a slow build, such as a sanitizer's.
  Client slow(server_.URL(), Options{60s});
  auto m = slow.Manifest(ctx_, "tok", "");
  ASSERT_TRUE(m) << m.error().Text();
  // An oversized body is cut without an error, so success does not prove that the JSON is
  // complete.
  EXPECT_EQ(m->body.size(), kManifestLimit);
  EXPECT_EQ(m->etag, "\"big\"");
}

TEST_F(ClientTest, BrokenBodiesAreErrors) {
  Reply cut = status(200, std::string(10000, 'x'));
  // Only 100 of the 10 000 bytes arrive. Unlike the cut at the size limit, a body broken off in
  // transit is an error and not a shorter result.
  cut.cutAfter = 100;
  server_.Queue("GET", "/agent/manifest", {cut});
  auto m = client_.Manifest(ctx_, "tok", "");
  ASSERT_FALSE(m);
  EXPECT_FALSE(base::Is(m.error(), base::Unauthorized()));

  server_.Queue(
      "GET", "/agent/time",
      {status(200, R"({"now":"yesterday"})"), status(200, "<html>"), status(200, R"({"now":12})"), status(200, "{}")});
  // A 200 is not enough: text that is no time, a page that is no JSON, a number and a missing key
  // must each give an error and not some default time.
  for (int i = 0; i < 4; i++) EXPECT_FALSE(client_.ServerTime(ctx_, "tok")) << i;
}

TEST_F(ClientTest, ServerTimeKeepsTheAnswer) {
  server_.Queue("GET", "/agent/time", {status(200, R"({"now":"2024-05-01T12:00:00.25Z"})")});
  auto t = client_.ServerTime(ctx_, "tok");
  ASSERT_TRUE(t) << t.error().Text();
  // The fraction comes back as .25, neither rounded to whole seconds nor padded to nine digits.
  EXPECT_EQ(base::FormatRFC3339Nano(*t), "2024-05-01T12:00:00.25Z");
}

TEST_F(ClientTest, PairStartWantsExactly201) {
  nlohmann::json info = {{"hostname", "shop-1"}};
  auto ok = client_.PairStart(ctx_, base::AnyJSON(info));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Code, "482913");
  EXPECT_FALSE(ok->PairingID.empty());
  auto req = server_.Requests("POST", "/agent/pair/start").at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // There is no device token before pairing, so this request has to go out without one.
  EXPECT_EQ(req.headers.count("authorization"), 0u);
  EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"device_info", info}}));

  const std::string good = R"({"pairing_id":"p","code":"1","poll_secret":"s","expires_in":60})";
  // The 200 reply carries a body that would parse, which shows that the status alone gets it
  // refused. The 201 reply shows the reverse: the right status with an unreadable body fails too.
  server_.Queue("POST", "/agent/pair/start", {status(200, good), status(500, "oops"), status(201, "not json")});
  EXPECT_EQ(client_.PairStart(ctx_, {}).error().Text(), "pair start: HTTP 200");
  EXPECT_EQ(client_.PairStart(ctx_, {}).error().Text(), "pair start: HTTP 500");
  EXPECT_FALSE(client_.PairStart(ctx_, {}));
}

TEST_F(ClientTest, PairPollOutcomes) {
  server_.Queue("POST", "/agent/pair/poll",
                {status(404), status(410), status(500), status(200, R"({"status":"pending"})"),
                 status(200, R"({"status":"paired","device_token":"t","player_id":"p","endpoints":["wss://x"]})")});
  // 404 and 410 both mean that the pairing no longer exists. A 500 stays an ordinary error, so a
  // caller can tell a lost pairing from a server failure.
  EXPECT_TRUE(base::Is(client_.PairPoll(ctx_, "p", "s").error(), base::PairingGone()));
  EXPECT_TRUE(base::Is(client_.PairPoll(ctx_, "p", "s").error(), base::PairingGone()));
  EXPECT_EQ(client_.PairPoll(ctx_, "p", "s").error().Text(), "pair poll: HTTP 500");
  EXPECT_EQ(client_.PairPoll(ctx_, "p", "s")->Status, "pending");
  auto paired = client_.PairPoll(ctx_, "p", "s");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->DeviceToken, "t");
  EXPECT_EQ(paired->Endpoints, std::vector<std::string>{"wss://x"});
  EXPECT_EQ(nlohmann::json::parse(server_.Requests("POST", "/agent/pair/poll").at(0).body),
            (nlohmann::json{{"pairing_id", "p"}, {"poll_secret", "s"}}));
}

// Reads until a count of 0, which marks the end of the stream. A failed read is recorded as a test
// failure and ends the loop with whatever had arrived.
std::string readAll(BodyStream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf, sizeof buf);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(ClientTest, MediaRanges) {
  std::string data(300000, '\0');
  // Because 7 is odd, the pattern repeats only every 256 bytes. The offset 1000 = 3 * 256 + 232 is
  // no multiple of that, so a body from the wrong position, such as the start, would not match.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  server_.SetMedia(kSha, data);

  auto whole = client_.Media(ctx_, "tok", kSha, 0);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(readAll(*whole->body) == data);

  auto rest = client_.Media(ctx_, "tok", kSha, 1000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206);
  EXPECT_TRUE(readAll(*rest->body) == data.substr(1000));

  // An offset equal to the size leaves nothing to fetch. This is reported as 206 with an empty
  // body, so resuming a file that is already complete is no error.
  auto past = client_.Media(ctx_, "tok", kSha, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 206);
  EXPECT_EQ(readAll(*past->body), "");

  auto reqs = server_.Requests("GET", "/agent/media/" + kSha);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].headers.count("range"), 0u);
  EXPECT_EQ(reqs[1].Header("Range"), "bytes=1000-");

  auto missing = client_.Media(ctx_, "tok", std::string(64, 'f'), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "media " + std::string(64, 'f') + ": HTTP 404");
  EXPECT_TRUE(base::Is(client_.Media(ctx_, "bad", kSha, 0).error(), base::Unauthorized()));
  // The name becomes part of the request path, where this one would lead from /agent/media/ to
  // /agent/manifest, so anything that is not a hash is refused.
  EXPECT_EQ(client_.Media(ctx_, "tok", "../manifest", 0).error().Text(), "bad sha256 \"../manifest\"");
}

TEST_F(ClientTest, SlowReaderGetsTheWholeFile) {
  // 2 097 152 bytes in steps of at most 100 000 take at least 21 reads, so the loop below sleeps
  // at least five times.
  std::string data(2 << 20, 'm');
  server_.SetMedia(kSha, data);
  auto m = client_.Media(ctx_, "tok", kSha, 0);
  ASSERT_TRUE(m);
  std::string got;
  char buf[100000];
  for (int i = 0;; i++) {
    auto n = m->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
    if (i % 5 == 0) std::this_thread::sleep_for(5ms);  // lets the transfer pause on a full buffer
  }
  EXPECT_EQ(got.size(), data.size());
}

TEST_F(ClientTest, MediaHasNoTotalLimitAndStopsOnCancellation) {
  Client quick(server_.URL(), Options{100ms});
  Reply stall = status(200, std::string(100000, 'z'));
  stall.contentType = "application/octet-stream";
  stall.stallAfter = 5000;
  server_.Handle("GET", "/agent/media/" + kSha, [stall](const fakes::RecordedRequest&) { return stall; });

  auto ctx = ctx_.WithCancel();
  auto m = quick.Media(ctx, "tok", kSha, 0);
  ASSERT_TRUE(m) << m.error().Text();
  std::jthread canceller([ctx] {
    // Six times the client's 100 ms limit. Only if that limit does not apply to media can the read
    // still be waiting when the cancellation comes.
    std::this_thread::sleep_for(600ms);
    ctx.Cancel(base::Error("download stopped"));
  });
  std::string got;
  char buf[4096];
  base::Result<size_t> n = size_t{0};
  while ((n = m->body->Read(buf, sizeof buf)) && *n > 0) got.append(buf, *n);
  ASSERT_FALSE(n);
  // The error is the cancellation's, not a time limit's.
  EXPECT_EQ(n.error().Text(), "download stopped");
  // The bytes sent before the stall were delivered; the error came only after them.
  EXPECT_EQ(got.size(), 5000u);
}

// Media has no time limit, so an error answer whose body stalls must not hold the caller: the
// status alone decides.
TEST_F(ClientTest, MediaErrorWithAStalledBodyReturnsAtOnce) {
  for (int code : {503, 416, 403}) {
    SCOPED_TRACE(code);
    Reply stall = status(code, std::string(100000, 'e'));
    stall.contentType = "text/plain";
    stall.stallAfter = 10;
    server_.Queue("GET", "/agent/media/" + kSha, {stall});
    auto ctx = ctx_.WithCancel();
    // Keeps a stuck call from hanging the test: after 5 s the guard cancels the context, which
    // frees the call. A stop request ends its wait early.
    std::jthread guard([ctx](std::stop_token stop) {
      auto end = std::chrono::steady_clock::now() + 5s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
      ctx.Cancel(base::Error("guard fired"));
    });
    auto m = client_.Media(ctx, "tok", kSha, 1000);
    // Has to come before request_stop, because the guard cancels ctx on its way out in either
    // case.
    EXPECT_FALSE(ctx.Cancelled()) << "returned only when cancelled";
    guard.request_stop();
    // 416 says that the offset is not inside the file, so it becomes a success with status 206 and
    // an empty body. The answer's own error text must not reach the caller as media bytes. The
    // body is read after the guard was released, so it must end normally even if ctx is cancelled
    // by then.
    if (code == 416) {
      ASSERT_TRUE(m) << m.error().Text();
      EXPECT_EQ(m->status, 206);
      EXPECT_EQ(readAll(*m->body), "");
    } else if (code == 403) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(base::Is(m.error(), base::Unauthorized()));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Text(), "media " + kSha + ": HTTP 503");
    }
  }
}

TEST_F(ClientTest, RequestsHaveATotalLimit) {
  Client quick(server_.URL(), Options{200ms});
  Reply slow = status(200, "{}");
  // Far beyond the client's 200 ms, so only the limit can end the call; the error names the path
  // that was asked for.
  slow.delay = 3s;
  server_.Queue("GET", "/agent/manifest", {slow});
  auto m = quick.Manifest(ctx_, "tok", "");
  ASSERT_FALSE(m);
  EXPECT_FALSE(base::Is(m.error(), base::Unauthorized()));
  EXPECT_NE(m.error().Text().find("/agent/manifest"), std::string::npos) << m.error().Text();
}

TEST_F(ClientTest, CancellationEndsARequest) {
  Reply slow = status(200, "{}");
  slow.delay = 3s;
  server_.Queue("GET", "/agent/time", {slow});
  auto ctx = ctx_.WithCancel();
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto t = client_.ServerTime(ctx, "tok");
  ASSERT_FALSE(t);
  // Cancel without an error yields this default text, whereas a cancellation given an error passes
  // on that error's text.
  EXPECT_EQ(t.error().Text(), "context canceled");
}

TEST(ClientTransport, FailuresPassThrough) {
  int port;
  {
    // Lives only to the end of the block. Its port number is kept, and with the server gone
    // nothing answers there, so connecting fails.
    fakes::FakeServer gone;
    port = gone.Port();
  }
  Client c("http://127.0.0.1:" + std::to_string(port), Options{2s});
  auto m = c.Manifest(base::Context::Background(), "tok", "");
  ASSERT_FALSE(m);
  EXPECT_FALSE(base::Is(m.error(), base::Unauthorized()));
  EXPECT_FALSE(c.PairPoll(base::Context::Background(), "p", "s"));
}

TEST_F(ClientTest, PlaylogAndScreenshotBodies) {
  protocol::PlayEvent e;
  e.EventID = base::UUID::NewV4();
  e.OutputID = "main";
  e.Role = "music";
  e.Result = "complete";
  e.StartedAt = *base::ParseRFC3339("2024-01-01T00:00:00Z");
  auto ans = client_.PostPlaylog(ctx_, "tok", {e});
  ASSERT_TRUE(ans) << ans.error().Text();
  EXPECT_EQ(ans->Accepted, std::vector<std::string>{e.EventID.String()});
  auto req = server_.Requests("POST", "/agent/playlog").at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  auto body = nlohmann::json::parse(req.body);
  // Even a single event is sent as an array.
  ASSERT_TRUE(body.is_array());
  EXPECT_EQ(body[0]["event_id"], e.EventID.String());

  // Written in uppercase on purpose: the path checked below is lowercase, so the id is normalised
  // on its way into the URL.
  auto id = *base::UUID::Parse("6F1C1B8E-4A5E-4C55-9F57-1A2B3C4D5E6F");
  // The escape ends at the j, which is no hex digit, so the literal is 2 + 4 = 6 bytes. The two
  // leading bytes are not valid UTF-8 and must arrive unchanged.
  ASSERT_TRUE(client_.UploadScreenshot(ctx_, "tok", std::string("\xff\xd8jpeg", 6), id));
  auto shot = server_.Requests("POST", "/agent/screenshots/6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f");
  ASSERT_EQ(shot.size(), 1u);
  EXPECT_EQ(shot[0].Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(shot[0].body, std::string("\xff\xd8jpeg", 6));
}

}  // namespace
}  // namespace client
