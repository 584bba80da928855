/*
 * Runs a WebSocket server on blocking calls. One thread accepts TCP connections and starts a
 * thread for each, which reads the upgrade request, refuses, stalls or accepts it, runs the test's
 * script and then reads until the connection ends. Test and connection threads meet in Impl, where
 * one mutex guards the settings and the records, and the destructor wakes blocked threads through
 * their sockets before joining them.
 */
#include "fakes/fake_ws.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string WSFrame::type() const {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object and
  // so gives "".
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("t");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<WSFrame> WSPeer::ReadType(std::string_view type) {
  for (;;) {
    // Frames of other types are used up here, though Read has recorded them; an empty result means
    // the connection ended first.
    auto f = Read();
    if (!f || f->type() == type) return f;
  }
}

struct FakeWSServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  int port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                // guarded by mu
  std::deque<int> refusals;             // guarded by mu
  bool stall = false;                   // guarded by mu
  std::function<void(WSPeer&)> script;  // guarded by mu
  std::vector<WSHandshake> handshakes;  // guarded by mu
  std::vector<WSFrame> frames;          // guarded by mu
  int accepted = 0;                     // guarded by mu
  std::set<int> fds;                    // open connections, guarded by mu
  std::vector<std::thread> conns;       // guarded by mu

  void acceptLoop() {
    for (int n = 1;; ++n) {
      tcp::socket sock(io);
      error_code ec;
      acceptor.accept(sock, ec);
      // Checking stopping and adding the connection under one lock leaves no gap: the destructor
      // either finds the descriptor in fds or this loop sees stopping and returns.
      std::lock_guard lk(mu);
      if (stopping) return;
      if (ec) continue;
      fds.insert(sock.native_handle());
      conns.emplace_back([this, n, s = std::move(sock)]() mutable { serve(n, std::move(s)); });
    }
  }

  void serve(int n, tcp::socket sock) {
    int fd = sock.native_handle();
    if (tls) {
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), *tls);
      error_code ec;
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (!ec) session(n, ws);
    } else {
      websocket::stream<tcp::socket> ws(std::move(sock));
      session(n, ws);
    }
    std::lock_guard lk(mu);
    fds.erase(fd);
  }

  // Borrows the session's stream and lives on its stack, so a script must not keep the reference
  // after it returns.
  template <class WS>
  class Peer : public WSPeer {
   public:
    Peer(Impl& s, int n, WS& ws) : s_(s), n_(n), ws_(ws) {}
    int Conn() const override { return n_; }
    bool Send(std::string_view text) override { return send(text, true); }
    bool SendBinary(std::string_view data) override { return send(data, false); }
    std::optional<WSFrame> Read() override {
      beast::flat_buffer buf;
      error_code ec;
      ws_.read(buf, ec);
      if (ec) return std::nullopt;
      WSFrame f{n_, beast::buffers_to_string(buf.data()), !ws_.got_text(), Clock::now()};
      std::lock_guard lk(s_.mu);
      s_.frames.push_back(f);
      return f;
    }
    bool WaitReadable(std::chrono::milliseconds d) override {
      pollfd p{beast::get_lowest_layer(ws_).native_handle(), POLLIN, 0};
      // Also true when the peer has hung up, so the Read that follows can still come back empty.
      return ::poll(&p, 1, static_cast<int>(d.count())) > 0;
    }
    void Close(int code) override {
      error_code ec;
      // Beast's close waits for the peer's close frame and discards messages that arrive before
      // it, so those are not recorded.
      ws_.close(websocket::close_reason(static_cast<uint16_t>(code)), ec);
    }
    void Drop() override {
      error_code ec;
      beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close(ec);
    }

   private:
    bool send(std::string_view data, bool text) {
      error_code ec;
      // The setting sticks to the stream, so it is made anew for each message.
      ws_.text(text);
      ws_.write(asio::buffer(data.data(), data.size()), ec);
      return !ec;
    }
    Impl& s_;
    int n_;
    WS& ws_;
  };

  template <class WS>
  void session(int n, WS& ws) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    error_code ec;
    // The request is read here, ahead of the WebSocket accept, so that its headers can be recorded
    // and a plain HTTP refusal sent instead.
    http::read(ws.next_layer(), buf, req, ec);
    if (ec) return;
    WSHandshake h{n, {}, 101, Clock::now()};
    for (const auto& f : req) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      h.headers[name] = std::string(f.value());
    }
    std::function<void(WSPeer&)> run;
    {
      std::unique_lock lk(mu);
      // A stall comes before refusals and uses none up. The wait ends only with the server:
      // turning the stall off does not free a connection already held here.
      if (stall) {
        h.status = 0;
        handshakes.push_back(h);
        cv.wait(lk, [&] { return stopping; });
        return;
      }
      // After Refuse({503, 401}) the next two handshakes get 503 and 401 and the third 101.
      if (!refusals.empty()) {
        h.status = refusals.front();
        refusals.pop_front();
      }
      // Recorded before the answer goes out, so a client that has its answer is already in
      // Handshakes.
      handshakes.push_back(h);
      // Copied so that it runs without the lock; Read takes mu itself and would deadlock under it.
      run = script;
    }
    if (h.status != 101) {
      http::response<http::string_body> res{static_cast<http::status>(h.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = "{\"error\":\"refused\"}";
      res.prepare_payload();
      http::write(ws.next_layer(), res, ec);
      return;
    }
    ws.accept(req, ec);
    if (ec) return;
    {
      std::lock_guard lk(mu);
      ++accepted;
    }
    Peer<WS> peer(*this, n, ws);
    if (run) run(peer);
    while (peer.Read()) {
    }
  }
};

FakeWSServer::FakeWSServer(std::optional<TLS> tls) : impl_(std::make_unique<Impl>()) {
  if (tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certFile);
    impl_->tls->use_private_key_file(tls->keyFile, ssl::context::pem);
  }
  // Port 0 lets the system choose a free one, read back below. Listening starts before the thread
  // does, so clients can connect as soon as the constructor returns.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

FakeWSServer::~FakeWSServer() {
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
    impl_->cv.notify_all();
  }
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  // Once the accept thread is gone no new connection thread can appear, so the list taken next is
  // complete.
  impl_->acceptThread.join();
  {
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
  }
  // Joined without the lock, since serve takes mu on its way out.
  for (auto& t : conns) t.join();
}

std::string FakeWSServer::URL() const {
  return (impl_->tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(impl_->port) + "/agent/ws";
}

void FakeWSServer::Refuse(std::vector<int> statuses) {
  std::lock_guard lk(impl_->mu);
  // Replaces refusals still waiting rather than adding to them.
  impl_->refusals.assign(statuses.begin(), statuses.end());
}

void FakeWSServer::StallHandshake(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->stall = on;
}

void FakeWSServer::OnConnect(std::function<void(WSPeer&)> script) {
  std::lock_guard lk(impl_->mu);
  impl_->script = std::move(script);
}

std::vector<WSHandshake> FakeWSServer::Handshakes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->handshakes;
}

std::vector<WSFrame> FakeWSServer::Frames() const {
  std::lock_guard lk(impl_->mu);
  return impl_->frames;
}

std::vector<WSFrame> FakeWSServer::Frames(std::string_view type) const {
  std::vector<WSFrame> out;
  for (auto& f : Frames()) {
    if (f.type() == type) out.push_back(std::move(f));
  }
  return out;
}

int FakeWSServer::Accepted() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

}  // namespace fakes
