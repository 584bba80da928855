// The loopback listener on Winsock. A listener's wake-up is a datagram it sends itself on a second
// socket, so that Accept waits on two sockets with one poll, as on Linux. A connection is
// non-blocking and waits in short polls: a shutdown from another thread does not end a read that
// blocks in the system (under Wine), but the next try after it fails. Socket values fit in an int:
// Windows keeps handles within 32 bits for 32-bit processes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "base/fs.h"
#include "platform/loopback.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

bool startWinsock() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

int errnoOfSocket(int err) {
  switch (err) {
    case WSAEADDRINUSE:
      return EADDRINUSE;
    case WSAEACCES:
      return EACCES;
    case WSAECONNRESET:
      return ECONNRESET;
    case WSAENOBUFS:
      return ENOBUFS;
    default:
      return EIO;
  }
}

// A socket that no child inherits.
SOCKET openSocket(int type, int protocol) {
  return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

int pollMillis(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
}

bool pollFor(int fd, short events, std::chrono::nanoseconds d) {
  WSAPOLLFD p{sock(fd), events, 0};
  return WSAPoll(&p, 1, pollMillis(d)) > 0;
}

// How long a connection's wait goes on after a shutdown at most.
constexpr std::chrono::milliseconds kSlice{50};

bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

template <class F>
void address(int fd, F get, std::string& ip, int& port) {
  sockaddr_in a{};
  int n = sizeof a;
  char text[INET_ADDRSTRLEN] = "";
  if (get(sock(fd), reinterpret_cast<sockaddr*>(&a), &n) == 0) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(a.sin_port);
}

}  // namespace

LoopbackConn::~LoopbackConn() { closesocket(sock(fd_)); }

bool LoopbackConn::WaitReadable(std::chrono::nanoseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    // A peek tells bytes, the peer's end, an error and our own shutdown alike.
    char c;
    if (recv(sock(fd_), &c, 1, MSG_PEEK) != SOCKET_ERROR || !wouldBlock()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    pollFor(fd_, POLLRDNORM, std::min<std::chrono::nanoseconds>(left, kSlice));
  }
}

bool LoopbackConn::WaitWritable(std::chrono::nanoseconds d) { return pollFor(fd_, POLLWRNORM, d); }

std::ptrdiff_t LoopbackConn::Receive(char* buf, size_t n) {
  for (;;) {
    int r = recv(sock(fd_), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
    if (r != SOCKET_ERROR) return r;
    if (!wouldBlock()) return -1;
    pollFor(fd_, POLLRDNORM, kSlice);
  }
}

std::ptrdiff_t LoopbackConn::Send(const char* buf, size_t n) {
  for (;;) {
    int r = send(sock(fd_), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
    if (r != SOCKET_ERROR) return r;
    if (!wouldBlock()) return -1;
    pollFor(fd_, POLLWRNORM, kSlice);
  }
}

void LoopbackConn::ShutdownWrite() { shutdown(sock(fd_), SD_SEND); }

void LoopbackConn::Shutdown() { shutdown(sock(fd_), SD_BOTH); }

void LoopbackConn::LocalAddress(std::string& ip, int& port) const { address(fd_, getsockname, ip, port); }

void LoopbackConn::PeerAddress(std::string& ip, int& port) const { address(fd_, getpeername, ip, port); }

std::uintptr_t LoopbackConn::NativeHandle() const { return static_cast<std::uintptr_t>(sock(fd_)); }

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Open() {
  if (!startWinsock()) return base::Error("listen 127.0.0.1:0: Winsock did not start");
  SOCKET fd = openSocket(SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr = loopbackAddress(0);
  int len = sizeof addr;
  // Exclusive: no other program may bind the same port beside ours and take its connections.
  BOOL on = TRUE;
  if (fd == INVALID_SOCKET ||
      setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto err = base::OSError("listen", "127.0.0.1:0", errnoOfSocket(WSAGetLastError()));
    if (fd != INVALID_SOCKET) closesocket(fd);
    return err;
  }
  SOCKET wake = openSocket(SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in wakeAddr = loopbackAddress(0);
  int wakeLen = sizeof wakeAddr;
  if (wake == INVALID_SOCKET || bind(wake, reinterpret_cast<sockaddr*>(&wakeAddr), sizeof wakeAddr) != 0 ||
      getsockname(wake, reinterpret_cast<sockaddr*>(&wakeAddr), &wakeLen) != 0 ||
      connect(wake, reinterpret_cast<sockaddr*>(&wakeAddr), sizeof wakeAddr) != 0) {
    auto err = base::OSError("wake socket", "127.0.0.1", errnoOfSocket(WSAGetLastError()));
    if (wake != INVALID_SOCKET) closesocket(wake);
    closesocket(fd);
    return err;
  }
  return std::unique_ptr<LoopbackListener>(
      new LoopbackListener(static_cast<int>(fd), static_cast<int>(wake), ntohs(addr.sin_port)));
}

LoopbackListener::~LoopbackListener() {
  closesocket(sock(fd_));
  closesocket(sock(wake_));
}

base::Result<std::unique_ptr<LoopbackConn>> LoopbackListener::Accept() {
  WSAPOLLFD fds[2] = {{sock(fd_), POLLRDNORM, 0}, {sock(wake_), POLLRDNORM, 0}};
  if (WSAPoll(fds, 2, -1) == SOCKET_ERROR) return base::OSError("poll", "127.0.0.1", errnoOfSocket(WSAGetLastError()));
  if (fds[1].revents) return base::Error("listener woken");
  if (!(fds[0].revents & POLLRDNORM)) return nullptr;
  SOCKET c = accept(sock(fd_), nullptr, nullptr);
  if (c == INVALID_SOCKET) return nullptr;
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  u_long nonBlocking = 1;
  ioctlsocket(c, FIONBIO, &nonBlocking);
  return std::unique_ptr<LoopbackConn>(new LoopbackConn(static_cast<int>(c)));
}

void LoopbackListener::Wake() { send(sock(wake_), "w", 1, 0); }

}  // namespace platform
