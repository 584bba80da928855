// The fake mpv on a Unix socket, and its script.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "fake_mpv.h"

namespace testutil {

std::string writeFakeMpvScript(const std::string& dir) {
  std::string path = dir + "/fake-mpv";
  std::ofstream f(path);
  // The shell notes its own pid and then becomes sleep through exec, which keeps the pid. Killing
  // the noted pid therefore ends the whole fake, with no child left over.
  f << "#!/bin/sh\n"
    << "echo \"$*\" >> '" << dir << "/starts'\n"
    << "echo $$ >> '" << dir << "/pids'\n"
    << "exec sleep 600\n";
  // Flushes the script and drops the write handle before anyone starts it; running a file that is
  // still open for writing can fail with ETXTBSY.
  f.close();
  chmod(path.c_str(), 0755);
  return path;
}

FakeMpv::FakeMpv(const std::string& socketPath) : path_(socketPath) {
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path_.c_str());
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0) {
    throw std::runtime_error("fake mpv: cannot listen on " + path_);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeMpv::~FakeMpv() {
  // Wakes the accept4 that the acceptor is blocked in, which then fails and ends the loop.
  shutdown(listenFd_, SHUT_RDWR);
  // Once the acceptor is gone, fds_ and threads_ no longer grow, so the loops below may walk them
  // unlocked. The readers must be joined without mu_, because handle takes it.
  acceptor_.join();
  {
    std::lock_guard lk(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) close(fd);
  close(listenFd_);
  unlink(path_.c_str());
}

void FakeMpv::acceptLoop() {
  for (;;) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lk(mu_);
    fds_.push_back(fd);
    current_ = fd;
    threads_.emplace_back([this, fd] { serve(fd); });
    cv_.notify_all();
  }
}

void FakeMpv::serve(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, size_t(n));
    size_t nl;
    // One recv may bring several lines or part of one; an unfinished rest stays in buf for the
    // next round.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      handle(fd, line);
    }
  }
}

void FakeMpv::write(int fd, const std::string& data) {
  // With MSG_NOSIGNAL a peer that has gone gives an error instead of a SIGPIPE that would end the
  // test program.
  [[maybe_unused]] auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

// Shut down but not closed: the number stays reserved until the destructor closes it, so no new
// connection can be given it meanwhile.
void FakeMpv::hangUp(int fd) { shutdown(fd, SHUT_RDWR); }

bool killProcess(int pid) { return kill(pid, SIGKILL) == 0; }

bool processRunning(int pid) { return kill(pid, 0) == 0; }

}  // namespace testutil
