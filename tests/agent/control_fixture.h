#pragma once
// The local control API under test: the real server on 127.0.0.1 over an agent with a real store
// and broadcaster (fake players), and a raw HTTP client that sends exactly the bytes a case needs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>

#include "agent/control/control.h"
#include "agent/control/control_server.h"
#include "playout_fixture.h"

namespace agent_test {

struct Reply {
  int status = 0;  // 0: no answer (connection closed or refused)
  std::string contentType;
  std::string body;
  bool closed = false;  // the server closed the connection (not the client's guard time-out)
};

// A connected socket to 127.0.0.1:port with a receive guard; -1 on failure.
inline int dialLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes, parsed as one HTTP answer.
inline Reply readReply(int fd) {
  std::string all;
  char buf[8192];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  Reply r;
  r.closed = n == 0;
  auto headEnd = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || headEnd == std::string::npos) return r;
  r.status = std::stoi(all.substr(9, 3));
  std::string head = all.substr(0, headEnd);
  if (auto ct = head.find("Content-Type: "); ct != std::string::npos) {
    r.contentType = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
  }
  r.body = all.substr(headEnd + 4);
  return r;
}

inline Reply sendRaw(int port, const std::string& bytes) {
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Reply r = readReply(fd);
  ::close(fd);
  return r;
}

class ControlTest : public PlayoutTest {
 protected:
  base::Context serving = base::Context::Background().WithCancel();
  std::jthread api;
  agent::ControlInfo info;

  void SetUp() override {
    PlayoutTest::SetUp();
    serving = a->Stopping().WithCancel();
  }
  void TearDown() override {
    stopAPI();
    PlayoutTest::TearDown();
  }

  void startAPI(agent::ControlPeriods p = fast()) {
    api = std::jthread([this, p] { (void)agent::serveControl(*a, serving, p); });
    ASSERT_TRUE(waitFor([&] { return fs::exists(dir / "control.json"); }));
    auto got = agent::ReadControl(dir.string());
    ASSERT_TRUE(got) << got.error().Text();
    info = *got;
  }
  void stopAPI() {
    serving.Cancel();
    if (api.joinable()) api.join();
  }
  static agent::ControlPeriods fast() {
    agent::ControlPeriods p;
    p.readHeader = 300ms;
    p.idle = 2s;
    p.restartDelay = 20ms;
    return p;
  }

  // A request with the right token (or the given Authorization value; nullopt sends none).
  Reply call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
             std::optional<std::string> auth = {}) {
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string authorization = auth ? *auth : "Bearer " + info.token;
    if (!authorization.empty()) req += "Authorization: " + authorization + "\r\n";
    if (body) req += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    req += "\r\n" + body.value_or("");
    return sendRaw(info.port, req);
  }
  json callJSON(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt) {
    Reply r = call(method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    EXPECT_EQ(r.contentType, "application/json");
    return json::parse(r.body, nullptr, false);
  }
};

}  // namespace agent_test
