#include "fake_mpv.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace testutil {

std::string writeFakeMpvScript(const std::string& dir) {
  std::string path = dir + "/fake-mpv";
  std::ofstream f(path);
  f << "#!/bin/sh\n"
    << "echo \"$*\" >> '" << dir << "/starts'\n"
    << "echo $$ >> '" << dir << "/pids'\n"
    << "exec sleep 600\n";
  f.close();
  chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream f(path);
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

FakeMpv::FakeMpv(const std::string& socketPath) : path_(socketPath) {
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  unlink(path_.c_str());
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 8) != 0) {
    throw std::runtime_error("fake mpv: cannot listen on " + path_);
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeMpv::~FakeMpv() {
  shutdown(listenFd_, SHUT_RDWR);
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
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      handle(fd, line);
    }
  }
}

void FakeMpv::handle(int fd, const std::string& line) {
  Request r;
  r.line = line;
  r.json = nlohmann::json::parse(line, nullptr, false);
  if (r.json.is_object()) {
    if (auto it = r.json.find("request_id"); it != r.json.end() && it->is_number_integer()) r.id = it->get<int64_t>();
    if (auto it = r.json.find("command"); it != r.json.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
      r.name = (*it)[0].get<std::string>();
  }
  // The player chooses mpv's events and subscribes to its error messages on every connection;
  // mpv acknowledges each at once, and the tests look at the commands that follow.
  if (r.name == "request_log_messages" || r.name == "disable_event" || r.name == "enable_event") {
    const std::string ack = R"({"request_id":0,"error":"success"})"
                            "\n";
    [[maybe_unused]] auto n = ::send(fd, ack.data(), ack.size(), MSG_NOSIGNAL);
    return;
  }
  std::unique_lock lk(mu_);
  lines_.push_back(line);
  if (!autoReply_ || r.id == 0) {
    queue_.push_back(std::move(r));
    cv_.notify_all();
    return;
  }
  std::string data = answers_.count(r.name) ? answers_[r.name] : "null";
  bool hangUp = hangUp_;
  lk.unlock();
  std::string out = R"({"data":)" + data + R"(,"request_id":)" + std::to_string(r.id) + R"(,"error":"success"})" + "\n";
  [[maybe_unused]] auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  if (hangUp) {
    shutdown(fd, SHUT_RDWR);
    std::lock_guard g(mu_);
    ++hangUps_;
  }
}

void FakeMpv::SetAutoReply(bool on) {
  std::lock_guard lk(mu_);
  autoReply_ = on;
}

void FakeMpv::SetAnswer(const std::string& command, const std::string& dataJson) {
  std::lock_guard lk(mu_);
  answers_[command] = dataJson;
}

void FakeMpv::SetHangUpAfterReply(bool on) {
  std::lock_guard lk(mu_);
  hangUp_ = on;
}

std::optional<FakeMpv::Request> FakeMpv::NextRequest(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !queue_.empty(); })) return std::nullopt;
  Request r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void FakeMpv::send(const std::string& line) {
  int fd;
  {
    std::lock_guard lk(mu_);
    fd = current_;
  }
  std::string out = line + "\n";
  [[maybe_unused]] auto n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

void FakeMpv::reply(int64_t id, const std::string& dataJson, const std::string& error) {
  send(R"({"data":)" + dataJson + R"(,"request_id":)" + std::to_string(id) + R"(,"error":")" + error + R"("})");
}

std::vector<std::string> FakeMpv::lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

int FakeMpv::HangUps() {
  std::lock_guard lk(mu_);
  return hangUps_;
}

int FakeMpv::connections() {
  std::lock_guard lk(mu_);
  return int(fds_.size());
}

}  // namespace testutil
