#pragma once
// A management server for tests: real HTTP on 127.0.0.1 (an ephemeral port) with the agent
// endpoints, answers each test can script, and a record of every request it received.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace fakes {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::chrono::steady_clock::time_point at;

  // A header by any spelling of its name; empty when absent.
  std::string Header(std::string_view name) const;
};

// One scripted answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  // Sends only this many bytes of the body, then drops the connection.
  std::optional<size_t> cutAfter;
  // Sends this many bytes of the body, then hangs until the server stops.
  std::optional<size_t> stallAfter;

  // A 200 carrying these bytes as a file.
  static Reply Bytes(std::string bytes) {
    Reply r;
    r.body = std::move(bytes);
    r.contentType = "application/octet-stream";
    return r;
  }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// What the built-in pairing endpoints hand out.
struct PairingScript {
  std::string code = "482913";
  int64_t expiresIn = 600;
  std::string token = "device-token-1";
  std::string playerID = "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f";
  // Absent: the answer carries "endpoints": null.
  std::optional<std::vector<std::string>> endpoints;
  // The poll that answers "paired" (1: the first one); earlier polls answer "pending".
  int pollsUntilPaired = 1;
  // Status of the start answer (201 when the server behaves).
  int startStatus = 201;
};

// One answer of the time endpoint: the server's clock runs at offset from this machine's, and
// the answer takes delay in all (half before reading the clock, half after).
struct TimeStep {
  std::chrono::milliseconds offset{0};
  std::chrono::milliseconds delay{0};
};

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int Port() const;

  // Replaces the built-in behaviour of a route: method and exact path, or a path ending in "/"
  // for every path below it.
  void Handle(const std::string& method, const std::string& path, Handler h);
  // Answers the next requests of a route with these replies, in order, before anything else.
  void Queue(const std::string& method, const std::string& path, std::vector<Reply> replies);

  // The device token the authenticated endpoints accept (401 for any other); a completed pairing
  // switches it to the pairing's token. Empty accepts any.
  void SetToken(const std::string& token);
  std::string Token() const;
  void SetPairing(PairingScript p);
  // The manifest body and its entity tag (empty: no ETag header); a request whose If-None-Match
  // equals the tag gets 304.
  void SetManifest(const std::string& body, const std::string& etag);
  // A media file, served with Range support (206 for an offset, 416 past the end).
  void SetMedia(const std::string& sha256, const std::string& bytes);
  // Answers of the time endpoint in order; the last one repeats.
  void SetTime(std::vector<TimeStep> steps);
  // The clock the time endpoint adds its offsets to; this machine's real clock when unset.
  void SetClock(std::function<base::Time()> now);
  // The play-log endpoint accepts every event it receives; screenshots are answered 204.

  std::vector<RecordedRequest> Requests() const;
  // The requests of a route, matched as Handle matches them.
  std::vector<RecordedRequest> Requests(std::string_view method, std::string_view path) const;
  size_t Count(std::string_view method, std::string_view path) const;
  void ClearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
