#pragma once
// The WebSocket dialer of the command channel: ws:// and wss:// (the system's trust store, host
// name check, SNI). Every blocking step is cancellable by its context.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/ws_io.h"  // Headers

namespace client {

struct WSOptions {
  base::Duration handshakeLimit = std::chrono::seconds(20);  // connect, TLS and upgrade together
  base::Duration writeLimit = std::chrono::seconds(10);
  size_t maxMessage = size_t{1} << 20;
};

struct WSMessage {
  std::string data;
  bool binary = false;
};

// One open connection. Read is called by one thread at a time; Write may be called from any
// thread while a Read is pending (writes are serialised inside).
class WSConn {
 public:
  // A handshake answered with 401 or 403 gives an error wrapping base::Unauthorized().
  static base::Result<std::unique_ptr<WSConn>> Dial(const base::Context& ctx, std::string_view url,
                                                    const Headers& headers, const WSOptions& opts = {});
  ~WSConn();
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // The next message. A close by the server with code 4401 gives an error wrapping
  // base::Unauthorized(); a message over the limit fails the read.
  base::Result<WSMessage> Read(const base::Context& ctx);
  // One text message. A write that does not finish within the write limit drops the connection.
  base::Status Write(const base::Context& ctx, std::string_view text);
  // Drops the connection at once; a pending read or write fails.
  void Drop();

  struct Impl;

 private:
  explicit WSConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Close code with which the server refuses the device token.
inline constexpr int kCloseUnauthorized = 4401;

}  // namespace client
