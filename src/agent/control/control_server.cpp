#include "agent/control/control_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.h"
#include "agent/control/control.h"
#include "agent/playback/broadcaster.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "state/state.h"

namespace agent {

using nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxBody = 4096;
constexpr size_t kMaxHeaderBytes = 64 * 1024;  // request line and headers together
constexpr size_t kMaxConnections = 256;        // served at once; more wait in the backlog
constexpr size_t kLingerBytes = 1 << 20;       // unread request bytes drained after the answer

// One accepted connection as httplib reads and writes it. Until the headers are in, every read
// is bounded by what is left of the header time-out, so a client that trickles its headers is cut
// after it however slowly it sends.
class connStream : public httplib::Stream {
 public:
  connStream(platform::LoopbackConn& conn, SteadyClock::time_point headerDeadline, base::Duration idle)
      : conn_(conn), headerDeadline_(headerDeadline), idle_(idle) {}

  void headersDone() { headersDone_ = true; }
  bool headersRead() const { return headersDone_; }

  bool is_readable() const override {
    if (off_ < len_) return true;
    base::Duration wait = idle_;
    if (!headersDone_) {
      if (headerBytes_ >= kMaxHeaderBytes) return false;
      wait = std::min<base::Duration>(wait, headerDeadline_ - SteadyClock::now());
      if (wait <= base::Duration::zero()) return false;
    }
    return conn_.WaitReadable(wait);
  }
  bool is_writable() const override { return conn_.WaitWritable(idle_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ >= len_) {
      if (!is_readable()) return -1;
      ssize_t n = conn_.Receive(buf_, sizeof buf_);
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
      if (!headersDone_) headerBytes_ += len_;
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return conn_.Send(ptr, size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { conn_.PeerAddress(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { conn_.LocalAddress(ip, port); }
  socket_t socket() const override { return static_cast<socket_t>(conn_.NativeHandle()); }

 private:
  platform::LoopbackConn& conn_;
  const SteadyClock::time_point headerDeadline_;
  const base::Duration idle_;
  bool headersDone_ = false;
  size_t headerBytes_ = 0;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
};

// The connection the calling thread serves, for the routing hook to mark its headers read.
thread_local connStream* tlsConn = nullptr;

// httplib's request parsing, routing and answers over our own connections: the accept loop, one
// task per connection and the header time-out are ours.
class httpServer : public httplib::Server {
 public:
  void serve(connStream& s) {
    bool closed = false;
    (void)process_request(s, true, closed, [](httplib::Request& req) {
      req.ranges.clear();  // whole answers only
      // Bodies are read as they are, never as form data.
      req.headers.erase("Content-Type");
    });
  }
};

std::string text(std::string_view s) { return std::string(s) + "\n"; }

void answerJSON(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  // Log lines cut inside a character must not fail the answer.
  res.set_content(body.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n", "application/json");
}

void answer(httplib::Response& res, const base::Result<ordered_json>& r) {
  if (r) return answerJSON(res, 200, *r);
  answerJSON(res, IsNotAllowed(r.error()) ? 403 : 400, ordered_json{{"error", r.error().Text()}});
}

bool isChunked(const httplib::Request& req) {
  std::string te = req.get_header_value("Transfer-Encoding");
  return std::ranges::equal(te, std::string_view("chunked"),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The body of a request, at most kMaxBody bytes. A declared length of 0 is not read, nor is a body
// without a length that is not chunked (HTTP/1.1 gives it none).
base::Result<std::string> readBody(const httplib::Request& req, const httplib::ContentReader& reader) {
  std::string body;
  if (!isChunked(req) && (!req.has_header("Content-Length") || req.get_header_value("Content-Length") == "0")) {
    return body;
  }
  bool tooLong = false;
  bool ok = reader([&](const char* data, size_t n) {
    if (body.size() + n > kMaxBody) {
      tooLong = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (tooLong) return base::Error("request body too large");
  if (!ok) return base::Error("request body: read failed");
  return body;
}

class server {
 public:
  server(Agent& a, const base::Context& ctx, const ControlPeriods& p) : a_(a), ctx_(ctx), p_(p), control_(a) {}

  base::Status run();

 private:
  enum class Method { Get, Post };
  struct Route {
    Method method;
    std::function<base::Result<ordered_json>(const httplib::Request&)> handler;  // null: reads a body
  };
  struct Conn {
    std::unique_ptr<platform::LoopbackConn> conn;
    bool done = false;
    std::thread task;
  };

  void routes();
  httplib::Server::HandlerResponse check(const httplib::Request& req, httplib::Response& res);
  void acceptLoop(platform::LoopbackListener& listener);
  void serveConn(Conn& c);
  void linger(platform::LoopbackConn& conn);
  void restartLater();

  Agent& a_;
  const base::Context ctx_;
  const ControlPeriods p_;
  Control control_;
  std::string token_;
  httpServer http_;
  std::map<std::string, Route> routes_;

  std::mutex mu_;
  // guarded by mu_:
  std::condition_variable changed_;
  std::list<Conn> conns_;
  size_t live_ = 0;
  bool stopping_ = false;
  std::thread restart_;
};

void server::routes() {
  auto noBody = [](base::Result<ordered_json> (Control::*f)()) {
    return [f](Control& c, const httplib::Request&) { return (c.*f)(); };
  };
  auto bind = [this](auto f) { return [this, f](const httplib::Request& req) { return f(control_, req); }; };
  routes_["/status"] = {Method::Get, bind(noBody(&Control::Status))};
  routes_["/log"] = {Method::Get, bind([](Control& c, const httplib::Request& req) {
                       return c.Log(req.has_param("lines") ? req.get_param_value("lines") : "");
                     })};
  routes_["/skip"] = {Method::Post, bind(noBody(&Control::Skip))};
  routes_["/sync"] = {Method::Post, bind(noBody(&Control::Sync))};
  routes_["/restart"] = {Method::Post, [this](const httplib::Request&) -> base::Result<ordered_json> {
                           auto r = control_.Restart();
                           restartLater();
                           return r;
                         }};
  routes_["/volume"] = {Method::Post, nullptr};
  routes_["/mute"] = {Method::Post, nullptr};
  using Handler = base::Result<ordered_json> (Control::*)(std::string_view);
  for (auto [path, f] : {std::pair<const char*, Handler>{"/volume", &Control::Volume}, {"/mute", &Control::Mute}}) {
    http_.Post(
        path, [this, f = f](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          auto body = readBody(req, reader);
          answer(res, body ? (control_.*f)(*body) : base::Result<ordered_json>(body.error()));
        });
  }
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (tlsConn) tlsConn->headersDone();
    return check(req, res);
  });
}

// Token first, whatever the method or body; then the method; then the route's handler.
httplib::Server::HandlerResponse server::check(const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  auto route = routes_.find(req.path);
  if (route == routes_.end()) {
    res.status = 404;
    res.set_content(text("404 page not found"), "text/plain; charset=utf-8");
    return R::Handled;
  }
  const std::string header = req.get_header_value("Authorization");
  std::string_view got = header;
  if (got.starts_with("Bearer ")) got.remove_prefix(7);
  if (!base::ConstantTimeEqual(got, token_)) {
    res.status = 401;
    res.set_content(text("unauthorized"), "text/plain; charset=utf-8");
    return R::Handled;
  }
  if (req.method != (route->second.method == Method::Get ? "GET" : "POST")) {
    res.status = 405;
    res.set_content(text("method"), "text/plain; charset=utf-8");
    return R::Handled;
  }
  if (!route->second.handler) return R::Unhandled;  // its body is read by the content handler
  try {
    answer(res, route->second.handler(req));
  } catch (const std::exception& e) {
    answer(res, base::Error(std::string("internal error: ") + e.what()));
  }
  return R::Handled;
}

void server::restartLater() {
  std::lock_guard lk(mu_);
  if (restart_.joinable()) return;  // one restart is enough
  // The pause lets the answer reach the tray before the stop shuts the API.
  restart_ = std::thread([this] {
    if (ctx_.Sleep(p_.restartDelay)) a_.RequestStop(StopCause::Restart);
  });
}

void server::linger(platform::LoopbackConn& conn) {
  // The answer is out; reading what the client still sends lets it see the answer and our close
  // instead of a reset.
  conn.ShutdownWrite();
  char buf[4096];
  const auto end = SteadyClock::now() + p_.idle;
  for (size_t total = 0; total < kLingerBytes && conn.WaitReadable(end - SteadyClock::now());) {
    ssize_t n = conn.Receive(buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

void server::serveConn(Conn& c) {
  bool answered = false;
  {
    connStream s(*c.conn, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(p_.readHeader),
                 p_.idle);
    tlsConn = &s;
    try {
      http_.serve(s);
    } catch (...) {
      // httplib answers a handler's exception itself; anything else only ends this connection.
    }
    tlsConn = nullptr;
    answered = s.headersRead();
  }
  // A client cut at the header time-out gets no more of our time.
  if (answered) linger(*c.conn);
  std::lock_guard lk(mu_);
  c.conn.reset();
  c.done = true;
  --live_;
  changed_.notify_all();
}

void server::acceptLoop(platform::LoopbackListener& listener) {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      // Join the finished tasks; wait while too many are running.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (!it->done) {
          ++it;
          continue;
        }
        it->task.join();
        it = conns_.erase(it);
      }
      changed_.wait(lk, [this] { return stopping_ || live_ < kMaxConnections; });
      if (stopping_) return;
    }
    auto accepted = listener.Accept();
    if (!accepted) return;
    if (!*accepted) continue;
    std::lock_guard lk(mu_);
    Conn& c = conns_.emplace_back();
    c.conn = std::move(*accepted);
    ++live_;
    try {
      c.task = std::thread([this, &c] { serveConn(c); });
    } catch (const std::system_error&) {
      c.conn.reset();
      c.done = true;
      --live_;
    }
  }
}

base::Status server::run() {
  auto listener = platform::LoopbackListener::Open();
  if (!listener) {
    a_.Log()->Warn("control channel", {{"err", listener.error()}});
    return base::Ok();
  }
  token_ = NewControlToken();
  ControlInfo info{.port = (*listener)->Port(), .token = token_, .pid = platform::ProcessID()};
  if (auto st = WriteControl(a_.State()->Dir(), info); !st) a_.Log()->Warn("control channel", {{"err", st.error()}});
  routes();
  {
    // The companion of the accept loop: cancellation closes the server.
    base::CancelHook hook(ctx_, [this, &l = **listener] {
      {
        std::lock_guard lk(mu_);
        stopping_ = true;
        changed_.notify_all();
      }
      l.Wake();
    });
    acceptLoop(**listener);
  }
  listener->reset();
  a_.State()->RemoveFile(kControlFile);
  // Requests in flight end now: their sockets are shut, then their tasks joined.
  std::unique_lock lk(mu_);
  stopping_ = true;
  for (auto& c : conns_) {
    if (!c.done) c.conn->Shutdown();
  }
  changed_.wait(lk, [this] { return live_ == 0; });
  std::list<Conn> conns = std::move(conns_);
  std::thread restart = std::move(restart_);
  lk.unlock();
  for (auto& c : conns) c.task.join();
  if (restart.joinable()) restart.join();
  return base::Ok();
}

}  // namespace

base::Status serveControl(Agent& a, const base::Context& ctx, const ControlPeriods& p) {
  server s(a, ctx, p);
  return s.run();
}

void UseControl(Agent& a, ControlPeriods p) {
  a.Loops().controlAPI = [&a, p](const base::Context& ctx) { return serveControl(a, ctx, p); };
}

}  // namespace agent
