#pragma once
// The WebSocket's I/O half: one connection's I/O thread and stream, plain or TLS, driven by
// callbacks. It speaks only standard types, so the build's heaviest source (Boost.Beast, Asio,
// OpenSSL) is compiled again only when this header changes, not when the agent's own do.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace client {

using Headers = std::vector<std::pair<std::string, std::string>>;

// How one operation ended. `error` is empty on success.
struct WSOutcome {
  std::string error;
  int httpStatus = 0;  // the server's answer to a handshake it declined
  int closeCode = -1;  // the server's code when it closed the connection
  std::string data;    // a read message
  bool binary = false;
};

class WSTransport {
 public:
  using Done = std::function<void(WSOutcome)>;

  explicit WSTransport(size_t maxMessage);
  ~WSTransport();  // drops the connection and joins the I/O thread
  WSTransport(const WSTransport&) = delete;
  WSTransport& operator=(const WSTransport&) = delete;

  // Each starts one operation on the I/O thread; `done` runs there when it ends. An operation
  // that is abandoned ends once the connection is dropped (or, for Resolve, cancelled).
  void Resolve(const std::string& host, const std::string& port, Done done);
  void CancelResolve();
  // Opens a TLS stream (the system's trust store; SNI and a name check, or an address check)
  // or a plain one; then connects to the resolved addresses.
  void Connect(bool tls, const std::string& host, Done done);
  void Handshake(const std::string& hostHeader, const std::string& path, const Headers& headers, Done done);
  void Read(Done done);
  void Write(std::string text, Done done);
  // Drops the connection from any thread; a pending operation fails.
  void Drop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace client
