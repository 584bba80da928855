#pragma once
// A TCP server on the loopback interface only, for the local control channel: a listener whose
// wait for the next connection another thread can end, and the connections it accepts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// One accepted connection. The thread that serves it reads and writes; any thread may call
// Shutdown to end a read or write that blocks there.
class LoopbackConn {
 public:
  ~LoopbackConn();
  LoopbackConn(const LoopbackConn&) = delete;
  LoopbackConn& operator=(const LoopbackConn&) = delete;

  // Waits at most d until a read would not block (bytes, the peer's end or an error); false when
  // the time ran out or the wait failed.
  bool WaitReadable(std::chrono::nanoseconds d);
  bool WaitWritable(std::chrono::nanoseconds d);
  // Bytes received, 0 at the peer's end, -1 on an error.
  std::ptrdiff_t Receive(char* buf, size_t n);
  // Bytes sent, -1 on an error; a peer that has gone never ends the process.
  std::ptrdiff_t Send(const char* buf, size_t n);
  // Ends the sending side; the peer reads its end while this side may still receive.
  void ShutdownWrite();
  // Ends both sides: a read or write that blocks on the connection returns.
  void Shutdown();
  // The address ("127.0.0.1") and port of this end and of the peer.
  void LocalAddress(std::string& ip, int& port) const;
  void PeerAddress(std::string& ip, int& port) const;
  // The system's handle of the socket, for libraries that ask for it.
  std::uintptr_t NativeHandle() const;

 private:
  friend class LoopbackListener;
  explicit LoopbackConn(int fd) : fd_(fd) {}
  const int fd_;
};

class LoopbackListener {
 public:
  // Listens on 127.0.0.1 at a port the system picks.
  static base::Result<std::unique_ptr<LoopbackListener>> Open();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  // Waits for the next connection. Null when one came and went before it was taken (wait again);
  // an error once Wake was called or the wait itself failed. The accepting thread only.
  base::Result<std::unique_ptr<LoopbackConn>> Accept();
  // Ends the current or next Accept; any thread, never blocks.
  void Wake();

 private:
  LoopbackListener(int fd, int wake, int port) : fd_(fd), wake_(wake), port_(port) {}
  const int fd_;
  const int wake_;
  const int port_;
};

}  // namespace platform
