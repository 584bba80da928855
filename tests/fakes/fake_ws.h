#pragma once
// The command channel's side of the fake management server: a WebSocket listener on 127.0.0.1
// (plain, or TLS with a given certificate) that a test scripts per connection and that records
// every handshake and every frame it receives, with arrival times.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fakes {

using Clock = std::chrono::steady_clock;

struct WSHandshake {
  int conn = 0;                                // 1 for the first connection
  std::map<std::string, std::string> headers;  // lower-case names
  int status = 101;                            // what the server answered
  Clock::time_point at;
};

struct WSFrame {
  int conn = 0;
  std::string text;
  bool binary = false;
  Clock::time_point at;
  std::string type() const;  // its "t" when it is a JSON object holding one, else ""
};

// One accepted connection, handed to the test's script on the connection's own thread.
class WSPeer {
 public:
  virtual ~WSPeer() = default;
  virtual int Conn() const = 0;
  virtual bool Send(std::string_view text) = 0;
  virtual bool SendBinary(std::string_view data) = 0;
  // The next frame from the agent (recorded too); empty once the connection has ended.
  virtual std::optional<WSFrame> Read() = 0;
  // Whether the agent sent something within d (a frame may then be read without waiting long).
  // Bytes already taken off the connection with an earlier frame do not count.
  virtual bool WaitReadable(std::chrono::milliseconds d) = 0;
  // Reads until a frame whose "t" is type arrives.
  std::optional<WSFrame> ReadType(std::string_view type);
  // A close frame with this code (and then the connection ends).
  virtual void Close(int code) = 0;
  // Drops the TCP connection without a close frame.
  virtual void Drop() = 0;
};

class FakeWSServer {
 public:
  struct TLS {
    std::string certFile;
    std::string keyFile;
  };
  explicit FakeWSServer(std::optional<TLS> tls = std::nullopt);
  ~FakeWSServer();
  FakeWSServer(const FakeWSServer&) = delete;
  FakeWSServer& operator=(const FakeWSServer&) = delete;

  // "ws://127.0.0.1:<port>/agent/ws", or "wss://localhost:<port>/agent/ws" with TLS.
  std::string URL() const;

  // The next handshakes are answered with these statuses in order instead of being accepted.
  void Refuse(std::vector<int> statuses);
  // While set, connections are accepted on TCP and the handshake is never answered.
  void StallHandshake(bool on);
  // Runs on each accepted connection; when it returns the connection is read and recorded
  // until it ends. Without a script every connection is only read.
  void OnConnect(std::function<void(WSPeer&)> script);

  std::vector<WSHandshake> Handshakes() const;
  std::vector<WSFrame> Frames() const;
  std::vector<WSFrame> Frames(std::string_view type) const;
  // Connections accepted up to the WebSocket upgrade.
  int Accepted() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes
