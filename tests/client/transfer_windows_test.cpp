// The transfer on WinHTTP against a scripted peer on 127.0.0.1: what is sent, what is read,
// redirects, the body's limit, refused and non-HTTP addresses, and that a cancellation or the
// total limit ends a wait at once.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "client/transfer.h"
#include "platform/loopback.h"

namespace client {
namespace {

using namespace std::chrono_literals;

// Answers each connection's one request with what answer gives for it, then closes the connection;
// an answer without "Connection: close" leaves it open and silent afterwards (a stalled peer).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<std::string(const std::string& request)> answer) : answer_(std::move(answer)) {
    listener_ = std::move(*platform::LoopbackListener::Open());
    // Started last, because serve uses the listener from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // Wake must make Accept fail, which is what ends serve. The join comes before the members are
  // destroyed, as the thread still uses them until then.
  ~ScriptedPeer() {
    listener_->Wake();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->Port()) + path;
  }
  // Hands out a copy made under the lock, since the serving thread may append at the same time.
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      auto conn = listener_->Accept();
      // A failed Accept ends the thread, while a successful one without a connection only starts
      // another round.
      if (!conn) return;
      if (!*conn) continue;
      std::string req = readRequest(**conn);
      {
        // Recorded before the answer is sent, so a test that has received its answer is sure to
        // find the request in Requests(). The lock is released before sending, so a slow send does
        // not block Requests().
        std::lock_guard lk(mu_);
        requests_.push_back(req);
      }
      const std::string out = answer_(req);
      for (size_t at = 0; at < out.size();) {
        // Send may take only part of the data, so the loop goes on from the first unsent byte. An
        // error or a closed connection ends it.
        auto n = (*conn)->Send(out.data() + at, out.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      // Without the move into open_, the connection would be destroyed at the end of this round
      // and the client would see it close instead of stall.
      if (out.find("Connection: close") != std::string::npos)
        (*conn)->ShutdownWrite();
      else
        open_.push_back(std::move(*conn));
    }
  }

  // Collects one request, however many pieces it comes in. Until the blank line is found, want is
  // npos and the loop keeps reading; then it becomes the full length, headers and body. A silence
  // of 5 s, an error or a close returns what has arrived so far.
  static std::string readRequest(platform::LoopbackConn& c) {
    std::string req;
    char buf[4096];
    size_t want = std::string::npos;
    while (req.size() < want && c.WaitReadable(5s)) {
      auto n = c.Receive(buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, size_t(n));
      if (auto end = req.find("\r\n\r\n"); end != std::string::npos && want == std::string::npos) {
        auto cl = req.find("Content-Length: ");
        // 4 is the length of the blank line's CR LF CR LF and 16 that of "Content-Length: ". For a
        // 7-byte body want is end + 4 + 7. The test cl < end ignores the same words inside a body,
        // and a request without the header counts as having none.
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0);
      }
    }
    return req;
  }

  std::function<std::string(const std::string&)> answer_;
  std::unique_ptr<platform::LoopbackListener> listener_;
  std::vector<std::unique_ptr<platform::LoopbackConn>> open_;  // the serving thread's
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// The headers argument must be empty or consist of whole lines ending in CR LF, because
// Content-Length follows it directly.
std::string reply(const std::string& statusLine, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

TEST(WinHttpTransfer, SendsAndReadsFollowingRedirectsUpToTheLimit) {
  ScriptedPeer peer([](const std::string& req) {
    // The space after the path closes it, so /a does not match a longer path. The spaces around v
    // check that header values are trimmed.
    if (req.starts_with("GET /a ")) return reply("200 OK", "X-Thing:  v \r\n", "hello");
    if (req.starts_with("GET /moved ")) return reply("302 Found", "Location: /a\r\n", "");
    if (req.starts_with("GET /big ")) return reply("200 OK", "", std::string(100, 'x'));
    if (req.starts_with("GET /huge ")) {
      std::string body(3 << 20, '\0');
      // 23 shares no factor with a power of two, so blocks of such a size that were swapped or
      // repeated would break the pattern.
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
      return reply("200 OK", "", body);
    }
    if (req.starts_with("POST /post ")) return reply("201 Created", "", "made");
    return reply("404 Not Found", "", "");
  });
  Pool pool;
  auto ctx = base::Context::Background();

  Request a = get(peer.URL("/a"));
  a.headers = {"Authorization: Bearer tok"};
  Transfer t(pool, ctx, a);
  ASSERT_TRUE(t.Start());
  EXPECT_EQ(t.Status(), 200);
  // Header names are matched without regard to case, and an absent header reads as an empty
  // string.
  EXPECT_EQ(t.Header("x-thing"), "v");
  EXPECT_EQ(t.Header("missing"), "");
  EXPECT_EQ(*t.ReadAll(), "hello");
  EXPECT_NE(peer.Requests().at(0).find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << peer.Requests()[0];

  Transfer moved(pool, ctx, get(peer.URL("/moved")));
  ASSERT_TRUE(moved.Start());
  EXPECT_EQ(moved.Status(), 200);
  EXPECT_EQ(*moved.ReadAll(), "hello");
  EXPECT_TRUE(peer.Requests().back().starts_with("GET /a ")) << "the redirect was followed";

  Request big = get(peer.URL("/big"));
  big.bodyLimit = 10;
  Transfer cut(pool, ctx, big);
  ASSERT_TRUE(cut.Start());
  EXPECT_EQ(*cut.ReadAll(), std::string(10, 'x')) << "cut silently at the limit";

  // Far more than one read brings, in the order sent.
  Transfer huge(pool, ctx, get(peer.URL("/huge")));
  ASSERT_TRUE(huge.Start());
  auto all = huge.ReadAll();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), size_t(3 << 20));
  bool ordered = true;
  for (size_t i = 0; i < all->size() && ordered; ++i) ordered = (*all)[i] == static_cast<char>('a' + i % 23);
  EXPECT_TRUE(ordered);

  Request post = get(peer.URL("/post"));
  post.method = "POST";
  post.headers = {"Content-Type: application/json"};
  post.body = R"({"k":1})";
  Transfer p(pool, ctx, post);
  ASSERT_TRUE(p.Start());
  EXPECT_EQ(p.Status(), 201);
  p.Discard();
  const std::string seen = peer.Requests().back();
  // The body follows the blank line directly, with nothing after it; {"k":1} is 7 bytes, which the
  // Content-Length must match.
  EXPECT_TRUE(seen.ends_with("\r\n\r\n{\"k\":1}")) << seen;
  EXPECT_NE(seen.find("Content-Length: 7\r\n"), std::string::npos) << seen;
}

TEST(WinHttpTransfer, OnlyHttpIsReachedAndRefusalsAreErrors) {
  Pool pool;
  auto ctx = base::Context::Background();
  Transfer ftp(pool, ctx, get("ftp://127.0.0.1/x"));
  auto st = ftp.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "GET ftp://127.0.0.1/x: only http and https URLs are allowed, for -server and for redirects");

  int port;
  {
    // The listener is destroyed at the end of the block, so the port number is known but nobody
    // listens on it.
    auto gone = platform::LoopbackListener::Open();
    port = (*gone)->Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Transfer refused(pool, ctx, get(url));
  st = refused.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("GET " + url + ": ")) << st.error().Text();
}

TEST(WinHttpTransfer, TheTotalLimitEndsAWait) {
  // An empty answer has no "Connection: close" either, so the peer keeps the connection open and
  // the client sees only silence.
  ScriptedPeer peer([](const std::string&) { return std::string(); });  // never answers
  Pool pool;
  auto root = base::Context::Background();

  Request silent = get(peer.URL("/silent"));
  silent.timeout = 300ms;
  Transfer slow(pool, root, silent);
  auto began = std::chrono::steady_clock::now();
  auto st = slow.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "GET " + silent.url + ": no answer within 300ms");
  // Wide enough for a slow machine, yet still short enough to tell the 300 ms limit from a hang.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST(WinHttpTransfer, CancellationEndsAStalledRead) {
  ScriptedPeer peer(
      [](const std::string&) -> std::string { return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst"; });
  Pool pool;
  auto ctx = base::Context::Background().WithCancel();
  Request stall = get(peer.URL("/stall"));
  // Zero means no total limit, not one that has already run out, so only the cancellation can end
  // the read.
  stall.timeout = 0s;
  Transfer t(pool, ctx, stall);
  ASSERT_TRUE(t.Start());
  char buf[16];
  // The peer sends 5 of the 100 bytes it announced, so the next read has to wait for more.
  ASSERT_EQ(*t.Read(buf, sizeof buf), 5u);
  auto reading = std::async(std::launch::async, [&] { return t.Read(buf, sizeof buf); });
  // Shows that the read is really blocked before Cancel is called; otherwise the test could pass
  // without ending a wait.
  EXPECT_EQ(reading.wait_for(100ms), std::future_status::timeout);
  ctx.Cancel();
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context canceled");
}

}  // namespace
}  // namespace client
