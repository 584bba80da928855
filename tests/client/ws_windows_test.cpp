// The WebSocket on WinHTTP against a scripted peer on 127.0.0.1: the handshake's headers, a
// refused handshake's status, messages whole and in fragments, the read limit, close codes, the
// write limit, and that a cancellation or a drop ends a wait at once.
#include <windows.h>

#include <bcrypt.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/text.h"
#include "client/ws.h"
#include "platform/loopback.h"

namespace client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Returns the 20 raw digest bytes, not hex, because Accept base64-encodes them directly. The
// const_cast is there because BCryptHash takes a non-const pointer for input it only reads.
std::string sha1(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  unsigned char out[20] = {};
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA1_ALGORITHM, nullptr, 0) == 0) {
    BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), ULONG(data.size()), out,
               sizeof out);
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

// Waits (30 s at most) until the test sets flag: the peer holds a connection open meanwhile.
void waitUntil(const std::atomic<bool>& flag) {
  // The bound matters when an assertion returns from a test before it sets the flag: the script
  // still ends, and the join in the peer's destructor with it.
  for (int i = 0; i < 300 && !flag; ++i) std::this_thread::sleep_for(100ms);
}

// One connection of the peer: the client's request, and frames both ways.
class WSPeerConn {
 public:
  explicit WSPeerConn(std::unique_ptr<platform::LoopbackConn> c) : c_(std::move(c)) {}

  // The request up to its blank line; empty if none came within the wait.
  std::string ReadRequest() {
    // One receive may bring part of the request or more than it. Whatever follows the blank line
    // stays in in_, where ReadFrame picks it up.
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return "";
    }
    auto end = in_.find("\r\n\r\n") + 4;
    std::string req = in_.substr(0, end);
    in_.erase(0, end);
    return req;
  }

  void Accept(const std::string& req) {
    auto at = req.find("Sec-WebSocket-Key: ");
    // 19 is the length of "Sec-WebSocket-Key: ". With a key of 24 characters the line ends at at +
    // 43, and 43 - 19 gives the 24 to copy. The search is case-sensitive.
    std::string key = at == std::string::npos ? "" : req.substr(at + 19, req.find("\r\n", at) - at - 19);
    // The WebSocket protocol fixes this answer: base64 of the SHA-1 over the client's key followed
    // by this constant. A client that checks it refuses the upgrade when it differs.
    Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         base::Base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")) + "\r\n\r\n");
  }

  void Frame(int opcode, std::string_view payload, bool fin = true) {
    // The top bit marks the last frame of a message. A whole text message starts with 0x81, a
    // first fragment of text with 0x01, and a closing continuation with 0x80.
    std::string f(1, char((fin ? 0x80 : 0) | opcode));
    // The length takes one of three forms, high byte first. A payload of 100 is the single byte
    // 100; one of 300 is 126, then 1 and 44; from 65536 on it is 127 and eight bytes. The mask bit
    // stays clear, since a server sends its frames unmasked.
    if (payload.size() < 126) {
      f += char(payload.size());
    } else if (payload.size() < 65536) {
      f += char(126);
      f += char(payload.size() >> 8);
      f += char(payload.size() & 0xff);
    } else {
      f += char(127);
      // Widened to 64 bits because the shift goes up to 56, which a 32-bit size_t does not allow.
      for (int i = 7; i >= 0; --i) f += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
    }
    f.append(payload);
    Send(f);
  }

  void Close(int code) {
    // The code goes first in a close frame's payload, high byte first: 1000 becomes 0x03 0xE8.
    std::string body = {char(code >> 8), char(code & 0xff)};
    Frame(0x8, body);
  }

  // The next frame from the client, unmasked: its opcode and payload; opcode -1 if none came.
  std::pair<int, std::string> ReadFrame() {
    // Reads until in_ holds n bytes in all, counted from the start of the frame. Nothing is erased
    // before the frame is complete, so the offsets below stay valid while more data arrives.
    auto need = [&](size_t n) {
      while (in_.size() < n) {
        if (!fill()) return false;
      }
      return true;
    };
    if (!need(2)) return {-1, ""};
    int opcode = in_[0] & 0x0f;
    size_t len = in_[1] & 0x7f, at = 2;
    if (len == 126 || len == 127) {
      size_t n = len == 126 ? 2 : 8;
      if (!need(2 + n)) return {-1, ""};
      len = 0;
      // The cast keeps a byte of 0x80 or more from being sign-extended over the whole length. The
      // bytes 1 and 44 give 1 << 8 | 44 = 300.
      for (size_t i = 0; i < n; ++i) len = len << 8 | static_cast<unsigned char>(in_[2 + i]);
      at += n;
    }
    bool masked = in_[1] & 0x80;
    // Header, mask and payload must all be there before any of them is cut out; a frame that stops
    // short within the wait counts as none.
    if (!need(at + (masked ? 4 : 0) + len)) return {-1, ""};
    std::string mask = masked ? in_.substr(at, 4) : std::string(4, '\0');
    at += masked ? 4 : 0;
    std::string payload = in_.substr(at, len);
    // The four mask bytes repeat over the payload, so byte 5 uses mask[1]. Applying the same XOR
    // again undoes the client's masking.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    // Drops this frame only. A second one that came in the same receive stays for the next call.
    in_.erase(0, at + len);
    return {opcode, payload};
  }

  void Send(std::string_view out) {
    // A send may take only part of the data, so the rest is offered again. A failure returns
    // silently: the client may already be gone, and the test judges by the client's side.
    for (size_t at = 0; at < out.size();) {
      auto n = c_->Send(out.data() + at, out.size() - at);
      if (n <= 0) return;
      at += size_t(n);
    }
  }

  // Waits until the client ends the connection (or the wait runs out); whether it did.
  bool WaitForEnd(std::chrono::seconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // Waits in steps of 100 ms so that the deadline is looked at even when nothing arrives. Data
    // that does arrive, such as the client's close frame, is read and thrown away; only a receive
    // of zero or less counts as the end.
    while (std::chrono::steady_clock::now() < deadline) {
      if (!c_->WaitReadable(100ms)) continue;
      if (c_->Receive(buf, sizeof buf) <= 0) return true;
    }
    return false;
  }

 private:
  // Each wait for data lasts 10 s at most. That is what lets ReadRequest return an empty string
  // and ReadFrame return -1 instead of blocking the peer's thread for good.
  bool fill() {
    char buf[16384];
    if (!c_->WaitReadable(10s)) return false;
    auto n = c_->Receive(buf, sizeof buf);
    if (n <= 0) return false;
    in_.append(buf, size_t(n));
    return true;
  }

  std::unique_ptr<platform::LoopbackConn> c_;
  std::string in_;
};

// Runs script on each connection in turn, on a thread of its own.
class ScriptedWSPeer {
 public:
  explicit ScriptedWSPeer(std::function<void(WSPeerConn&)> script) : script_(std::move(script)) {
    listener_ = std::move(*platform::LoopbackListener::Open());
    // Connections are served strictly one after another: the next is accepted only when the script
    // has returned. The listener is open before the thread starts, so URL can be used as soon as
    // the constructor is done.
    thread_ = std::thread([this] {
      for (;;) {
        auto conn = listener_->Accept();
        // No result ends the thread, while a result holding a null connection only starts another
        // round.
        if (!conn) return;
        if (!*conn) continue;
        // Lives for one round, so the connection is released as soon as the script returns. A
        // script that wants it open has to wait.
        WSPeerConn c(std::move(*conn));
        script_(c);
      }
    });
  }
  ~ScriptedWSPeer() {
    // Wake comes before join because the thread may be sitting in Accept. If it is inside the
    // script instead, the join lasts until the script returns, so every script needs a bounded
    // wait.
    listener_->Wake();
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "ws://127.0.0.1:" + std::to_string(listener_->Port()) + path;
  }

 private:
  std::function<void(WSPeerConn&)> script_;
  std::unique_ptr<platform::LoopbackListener> listener_;
  std::thread thread_;
};

TEST(WinHttpWS, HandshakeHeadersAndMessagesWholeAndInFragments) {
  std::promise<std::string> request;
  std::promise<std::pair<int, std::string>> written;
  // The script can serve a single connection: a second one would set the same promises again,
  // which throws.
  ScriptedWSPeer peer([&](WSPeerConn& c) {
    auto req = c.ReadRequest();
    request.set_value(req);
    c.Accept(req);
    c.Frame(0x1, R"({"t":"hello"})");
    // The length is given because the data starts with a zero byte; without it the string would
    // come out empty.
    c.Frame(0x2, std::string("\0\1\2", 3));
    // Opcode 0 continues the message begun before it, so these three frames must reach the reader
    // as the one text "fragmented!".
    c.Frame(0x1, "frag", false);
    c.Frame(0x0, "mented", false);
    c.Frame(0x0, "!", true);
    // Blocks until the client's write below, which is sent only after "fragmented!" has been read.
    // The pause and "late" come after that.
    written.set_value(c.ReadFrame());
    // Quiet for longer than the handshake's limit, which is not the messages'.
    std::this_thread::sleep_for(1500ms);
    c.Frame(0x1, "late");
    c.WaitForEnd();
  });
  auto ctx = base::Context::Background();
  auto conn =
      WSConn::Dial(ctx, peer.URL("/agent/ws?x=1"), {{"Authorization", "Bearer tok"}}, WSOptions{.handshakeLimit = 1s});
  ASSERT_TRUE(conn) << conn.error().Text();
  // Cannot block here: the script sets the request before it accepts, and Dial has succeeded only
  // after that acceptance.
  auto req = request.get_future().get();
  EXPECT_TRUE(req.starts_with("GET /agent/ws?x=1 HTTP/1.1\r\n")) << req;
  EXPECT_THAT(req, HasSubstr("Authorization: Bearer tok\r\n"));
  EXPECT_THAT(req, HasSubstr("Host: 127.0.0.1:"));

  struct Want {
    std::string data;
    bool binary;
  };
  for (const Want& want : {Want{R"({"t":"hello"})", false}, Want{std::string("\0\1\2", 3), true},
                           Want{"fragmented!", false}, Want{"late", false}}) {
    auto m = (*conn)->Read(ctx);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->data, want.data);
    EXPECT_EQ(m->binary, want.binary) << want.data;
    // Writes in the middle of the reading, because the peer waits for this frame before it sends
    // "late".
    if (want.data == "fragmented!") {
      ASSERT_TRUE((*conn)->Write(ctx, R"({"t":"pong"})"));
    }
  }
  auto frame = written.get_future().get();
  EXPECT_EQ(frame.first, 0x1);
  EXPECT_EQ(frame.second, R"({"t":"pong"})");
}

TEST(WinHttpWS, RefusedHandshakeReportsItsStatus) {
  struct Case {
    std::string statusLine;
    bool unauthorized;
  };
  // Both 401 and 403 must count as unauthorized. The 302 comes with a Location and must be
  // reported as a failed handshake, not followed.
  for (const Case& tc : {Case{"401 Unauthorized", true}, Case{"403 Forbidden", true},
                         Case{"503 Service Unavailable", false}, Case{"302 Found", false}}) {
    ScriptedWSPeer peer([&](WSPeerConn& c) {
      c.ReadRequest();
      c.Send("HTTP/1.1 " + tc.statusLine +
             "\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      c.WaitForEnd();
    });
    auto conn = WSConn::Dial(base::Context::Background(), peer.URL("/agent/ws"), {});
    ASSERT_FALSE(conn) << tc.statusLine;
    EXPECT_THAT(conn.error().Text(), HasSubstr("websocket handshake: HTTP " + tc.statusLine.substr(0, 3)));
    EXPECT_EQ(base::Is(conn.error(), base::Unauthorized()), tc.unauthorized) << tc.statusLine;
  }
}

TEST(WinHttpWS, ServersCloseCodeEndsTheRead) {
  struct Case {
    int code;
    bool unauthorized;
  };
  // Any close ends the read with an error, even the normal 1000, but only kCloseUnauthorized may
  // be taken for a refused token.
  for (const Case& tc : {Case{kCloseUnauthorized, true}, Case{1000, false}, Case{1011, false}}) {
    ScriptedWSPeer peer([&](WSPeerConn& c) {
      c.Accept(c.ReadRequest());
      c.Close(tc.code);
      c.WaitForEnd();
    });
    auto conn = WSConn::Dial(base::Context::Background(), peer.URL("/"), {});
    ASSERT_TRUE(conn) << conn.error().Text();
    auto m = (*conn)->Read(base::Context::Background());
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().Text(), HasSubstr("websocket closed with " + std::to_string(tc.code)));
    EXPECT_EQ(base::Is(m.error(), base::Unauthorized()), tc.unauthorized) << tc.code;
    // Once the server's close has been read, a write must fail at once as well.
    EXPECT_FALSE((*conn)->Write(base::Context::Background(), "after"));
  }
}

TEST(WinHttpWS, MessageOverTheLimitFailsTheRead) {
  // The limit holds for a message in one frame and for one in fragments.
  ScriptedWSPeer peer([&](WSPeerConn& c) {
    c.Accept(c.ReadRequest());
    // The client's first message names the variant, so one script serves both rounds of the loop
    // below.
    auto which = c.ReadFrame().second;
    // Exactly the limit of 100 must pass. Then comes either 101 bytes in one frame or 60 + 60 =
    // 120 in two, where each fragment alone would fit and only the sum is over.
    c.Frame(0x1, std::string(100, 'a'));
    if (which == "whole") {
      c.Frame(0x1, std::string(101, 'b'));
    } else {
      c.Frame(0x1, std::string(60, 'c'), false);
      c.Frame(0x0, std::string(60, 'd'));
    }
    c.WaitForEnd();
  });
  for (const char* which : {"whole", "fragments"}) {
    auto ctx = base::Context::Background();
    auto conn = WSConn::Dial(ctx, peer.URL("/"), {}, WSOptions{.maxMessage = 100});
    ASSERT_TRUE(conn) << conn.error().Text();
    ASSERT_TRUE((*conn)->Write(ctx, which));
    auto atLimit = (*conn)->Read(ctx);
    ASSERT_TRUE(atLimit) << atLimit.error().Text();
    EXPECT_EQ(atLimit->data.size(), 100u);
    auto over = (*conn)->Read(ctx);
    ASSERT_FALSE(over) << which;
    EXPECT_THAT(over.error().Text(), HasSubstr("too big"));
  }
}

TEST(WinHttpWS, WriteThatCannotFinishWithinTheLimitDropsTheConnection) {
  // The peer reads nothing: once the buffers between the two are full a send waits.
  std::atomic<bool> done = false;
  ScriptedWSPeer peer([&](WSPeerConn& c) {
    c.Accept(c.ReadRequest());
    waitUntil(done);
  });
  auto ctx = base::Context::Background();
  auto conn = WSConn::Dial(ctx, peer.URL("/"), {}, WSOptions{.writeLimit = 1s});
  ASSERT_TRUE(conn) << conn.error().Text();
  const std::string big(1 << 20, 'x');
  base::Status st = base::Ok();
  auto start = std::chrono::steady_clock::now();
  // Up to 256 writes of 1 MiB, far more than the buffers are expected to hold. The loop stops at
  // the first write that fails, and st keeps its error.
  for (int i = 0; i < 256 && st; ++i) st = (*conn)->Write(ctx, big);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Text(), HasSubstr("websocket write: timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The whole connection must be gone, not just the one message: later writes and reads fail too.
  EXPECT_FALSE((*conn)->Write(ctx, "after"));
  auto m = (*conn)->Read(ctx);
  EXPECT_FALSE(m);
  // Lets the script return before the peer's destructor joins its thread.
  done = true;
}

TEST(WinHttpWS, CancellationAndDropEndAWaitWithinASecond) {
  std::atomic<bool> upgrade = false;
  // Set once only: upgrade becomes true before the second connection is dialled, so just the first
  // one takes the stalled path.
  std::promise<void> asked;
  ScriptedWSPeer peer([&](WSPeerConn& c) {
    auto req = c.ReadRequest();
    if (!upgrade) {
      // No answer: a stalled handshake. Under Wine the client's connection stays open after a
      // cancellation until the peer ends it.
      asked.set_value();
      waitUntil(upgrade);
      return;
    }
    c.Accept(req);
    c.WaitForEnd(30s);
  });

  // Runs waitFor on this thread and stop on another 300 ms later, and returns the time from just
  // before stop to the end of both. If stop begins at 300 ms and the wait ends at 350 ms, the
  // result is about 50 ms. Whatever stop itself waits for is counted too.
  auto within = [](auto&& waitFor, auto&& stop) {
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point stopped;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stopped = std::chrono::steady_clock::now();
      stop();
    });
    waitFor();
    // The join makes the other thread's write to stopped visible before it is read below.
    stopper.join();
    return std::chrono::steady_clock::now() - std::max(start, stopped);
  };

  // A stalled handshake.
  {
    auto ctx = base::Context::Background().WithCancel();
    base::Result<std::unique_ptr<WSConn>> conn = base::Error("not dialled");
    auto took = within([&] { conn = WSConn::Dial(ctx, peer.URL("/"), {}); },
                       [&] {
                         // The request must have reached the peer, so that the cancellation meets
                         // a handshake waiting for its answer.
                         asked.get_future().wait();
                         ctx.Cancel();
                       });
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), base::Canceled())) << conn.error().Text();
    EXPECT_LT(took, 1s);
  }
  // Has to come before the next dial: it releases the first script, behind which a new connection
  // would queue, and makes later connections upgrade.
  upgrade = true;
  // A read that waits for a message, ended by its context and by a drop from another thread.
  for (bool byDrop : {false, true}) {
    auto ctx = base::Context::Background().WithCancel();
    // Dialled with the background context, so that cancelling ctx concerns the read alone.
    auto conn = WSConn::Dial(base::Context::Background(), peer.URL("/"), {});
    ASSERT_TRUE(conn) << conn.error().Text();
    base::Result<WSMessage> m = base::Error("not read");
    auto took = within([&] { m = (*conn)->Read(ctx); },
                       [&] {
                         if (byDrop) {
                           (*conn)->Drop();
                         } else {
                           ctx.Cancel();
                         }
                       });
    ASSERT_FALSE(m);
    // A drop must not look like a cancellation, or a caller could not tell its own cancelled
    // context from a lost connection.
    EXPECT_EQ(base::Is(m.error(), base::Canceled()), !byDrop) << m.error().Text();
    EXPECT_LT(took, 1s);
  }
}

TEST(WinHttpWS, HandshakeWithoutAnAnswerEndsAtItsLimit) {
  std::atomic<bool> done = false;
  ScriptedWSPeer peer([&](WSPeerConn& c) {
    c.ReadRequest();
    waitUntil(done);
  });
  auto start = std::chrono::steady_clock::now();
  // The peer would hold the connection for up to 30 s, so an end within 5 s can only come from the
  // client's limit of 1 s.
  auto conn = WSConn::Dial(base::Context::Background(), peer.URL("/"), {}, WSOptions{.handshakeLimit = 1s});
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Text(), HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  done = true;
}

TEST(WinHttpWS, BadURLs) {
  // The same malformed addresses as for the other dialer: wrong scheme, nothing after it, empty
  // host.
  for (const char* url : {"http://x/agent/ws", "ws://", "ws:///path"}) {
    auto c = WSConn::Dial(base::Context::Background(), url, {});
    EXPECT_FALSE(c) << url;
  }
}

}  // namespace
}  // namespace client
