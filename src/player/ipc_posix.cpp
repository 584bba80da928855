#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"
#include "player/ipc.h"

namespace player {

namespace {

class UnixConn final : public IpcConn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn() override { close(fd_); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = recv(fd_, buf, n, 0);
      if (r >= 0) return size_t(r);
      if (errno != EINTR) return base::OSError("read", errno);
    }
  }

  base::Status WriteAll(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL: a peer that went away is an error here, not a SIGPIPE for the agent.
      ssize_t w = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::OSError("write", errno);
      }
      data.remove_prefix(size_t(w));
    }
    return base::Ok();
  }

  // The descriptor is closed only by the destructor, after the reader let go of it, so a
  // blocked read never sees its number reused.
  void Shutdown() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

}  // namespace

std::string IPCPath(const std::string& dataDir, const std::string& outputID) {
  std::string id = outputID;
  for (char& c : id) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) c = '_';
  }
  std::string dir = dataDir.empty() ? "." : dataDir;
  if (dir.back() != '/') dir += '/';
  return dir + "mpv-" + id + ".sock";
}

base::Result<std::shared_ptr<IpcConn>> dialIPC(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Error("socket path too long: " + base::Quote(path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::OSError("socket", errno);
  // A peer that stops reading must not block a writer that holds the player's lock forever.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    return base::OSError("dial", path, e);
  }
  return std::shared_ptr<IpcConn>(std::make_shared<UnixConn>(fd));
}

}  // namespace player
