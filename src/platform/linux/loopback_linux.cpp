#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "platform/loopback.h"

namespace platform {

namespace {

int pollMillis(std::chrono::nanoseconds d) {
  // Rounding up turns 0.4 ms into 1, where rounding down would give 0 and make a waiting loop
  // spin. Negative times become 0, a check without waiting, and a day is the limit.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
}

// Waits for events on fd for at most d; false on time-out or error.
bool pollFor(int fd, short events, std::chrono::nanoseconds d) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, pollMillis(d));
    if (r < 0 && errno == EINTR) continue;
    // A hang-up or socket error counts too, so true does not promise data.
    return r > 0;
  }
}

template <class F>
void address(int fd, F get, std::string& ip, int& port) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  char text[INET_ADDRSTRLEN] = "";
  // If the call fails, a and text stay zero, giving an empty ip and port 0.
  if (get(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(a.sin_port);
}

}  // namespace

LoopbackConn::~LoopbackConn() { ::close(fd_); }

bool LoopbackConn::WaitReadable(std::chrono::nanoseconds d) { return pollFor(fd_, POLLIN, d); }

bool LoopbackConn::WaitWritable(std::chrono::nanoseconds d) { return pollFor(fd_, POLLOUT, d); }

std::ptrdiff_t LoopbackConn::Receive(char* buf, size_t n) {
  ssize_t r;
  // 0 means the peer has finished sending.
  do r = ::recv(fd_, buf, n, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

std::ptrdiff_t LoopbackConn::Send(const char* buf, size_t n) {
  ssize_t r;
  // MSG_NOSIGNAL turns a send to a closed peer into EPIPE instead of a SIGPIPE, which by default
  // ends the process. Fewer than n bytes may be taken.
  do r = ::send(fd_, buf, n, MSG_NOSIGNAL);
  while (r < 0 && errno == EINTR);
  return r;
}

void LoopbackConn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void LoopbackConn::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void LoopbackConn::LocalAddress(std::string& ip, int& port) const { address(fd_, ::getsockname, ip, port); }

void LoopbackConn::PeerAddress(std::string& ip, int& port) const { address(fd_, ::getpeername, ip, port); }

std::uintptr_t LoopbackConn::NativeHandle() const { return static_cast<std::uintptr_t>(fd_); }

base::Result<std::unique_ptr<LoopbackListener>> LoopbackListener::Open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one, and getsockname reads it back into
  // addr.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The error is built before close, which may change errno.
    auto err = base::OSError("listen", "127.0.0.1:0", errno);
    if (fd >= 0) ::close(fd);
    return err;
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    auto err = base::OSError("eventfd", "", errno);
    ::close(fd);
    return err;
  }
  return std::unique_ptr<LoopbackListener>(new LoopbackListener(fd, wake, ntohs(addr.sin_port)));
}

LoopbackListener::~LoopbackListener() {
  ::close(fd_);
  ::close(wake_);
}

base::Result<std::unique_ptr<LoopbackConn>> LoopbackListener::Accept() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) return base::OSError("poll", "127.0.0.1", errno);
  // Nothing reads the eventfd back, so after one Wake it stays readable and every later Accept
  // ends here too.
  if (fds[1].revents) return base::Error("listener woken");
  // Null without an error means no connection this time, for instance after a signal; the caller
  // may call again.
  if (!(fds[0].revents & POLLIN)) return nullptr;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<LoopbackConn>(new LoopbackConn(fd));
}

void LoopbackListener::Wake() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

}  // namespace platform
