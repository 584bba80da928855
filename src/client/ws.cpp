#include "client/ws.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Done = std::function<void(error_code)>;

namespace {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;
};

base::Result<Target> parseURL(std::string_view url) {
  Target t;
  if (url.starts_with("ws://")) {
    url.remove_prefix(5);
  } else if (url.starts_with("wss://")) {
    url.remove_prefix(6);
    t.tls = true;
  } else {
    return base::Errorf(fmt::format("websocket: unsupported URL {:?}", std::string(url)));
  }
  auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.path.front() == '?') t.path.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Errorf("websocket: bad host in URL");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Errorf("websocket: URL without a host");
  t.host = host;
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

// What one outstanding operation reports back to the thread waiting for it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  error_code ec;
};

}  // namespace

// The stream, plain or TLS, behind the operations the connection needs.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void connect(const tcp::resolver::results_type& addrs, Done done) = 0;
  virtual void handshake(const Target& t, const Headers& headers, websocket::response_type& res, Done done) = 0;
  virtual void read(beast::flat_buffer& buf, std::function<void(error_code, bool binary)> done) = 0;
  virtual void write(const std::string& text, Done done) = 0;
  virtual int closeCode() = 0;
  virtual void drop() = 0;
};

namespace {

template <class Next>
class StreamOf : public Stream {
 public:
  template <class... A>
  explicit StreamOf(size_t maxMessage, A&&... a) : ws_(std::forward<A>(a)...) {
    ws_.read_message_max(maxMessage);
  }

  void connect(const tcp::resolver::results_type& addrs, Done done) override {
    beast::get_lowest_layer(ws_).async_connect(addrs, [done](error_code ec, const tcp::endpoint&) { done(ec); });
  }

  void handshake(const Target& t, const Headers& headers, websocket::response_type& res, Done done) override {
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
    if (t.port != (t.tls ? "443" : "80")) host += ":" + t.port;
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      ws_.async_handshake(res, host, t.path, done);
    } else {
      auto* s = &ws_;
      ws_.next_layer().async_handshake(ssl::stream_base::client, [s, &res, host, path = t.path, done](error_code ec) {
        if (ec) return done(ec);
        s->async_handshake(res, host, path, done);
      });
    }
  }

  void read(beast::flat_buffer& buf, std::function<void(error_code, bool)> done) override {
    ws_.async_read(buf, [this, done](error_code ec, size_t) { done(ec, !ws_.got_text()); });
  }

  void write(const std::string& text, Done done) override {
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [done](error_code ec, size_t) { done(ec); });
  }

  int closeCode() override { return ws_.reason().code; }

  void drop() override {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<Next>& ws() { return ws_; }

 private:
  websocket::stream<Next> ws_;
};

}  // namespace

struct WSConn::Impl {
  WSOptions opts;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<ssl::context> tls;
  std::unique_ptr<Stream> stream;
  std::thread thread;
  std::mutex writeMu;  // one write at a time on the connection
  std::mutex deadMu;
  bool dead = false;  // guarded by deadMu

  Impl() { thread = std::thread([this] { io.run(); }); }
  ~Impl() {
    kill();
    work.reset();
    io.stop();
    thread.join();
  }

  void kill() {
    {
      std::lock_guard lk(deadMu);
      dead = true;
    }
    asio::post(io, [this] {
      if (stream) stream->drop();
    });
  }
  bool isDead() {
    std::lock_guard lk(deadMu);
    return dead;
  }

  enum class End { Finished, Cancelled, TimedOut };

  // Starts an operation on the I/O thread and waits for it, for ctx's cancellation or for the
  // deadline. Cancellation and the deadline drop the connection, which ends the operation.
  End await(const base::Context& ctx, std::optional<base::SteadyTime> deadline, std::function<void(Done)> start,
            error_code& ec, std::function<void()> abort = nullptr) {
    auto w = std::make_shared<Waiter>();
    asio::post(io, [start, w] {
      start([w](error_code e) {
        std::lock_guard lk(w->mu);
        w->done = true;
        w->ec = e;
        w->cv.notify_all();
      });
    });
    End end = End::Finished;
    {
      base::CancelHook hook(ctx, [w] {
        std::lock_guard lk(w->mu);
        w->cv.notify_all();
      });
      std::unique_lock lk(w->mu);
      while (!w->done) {
        if (ctx.Cancelled()) {
          end = End::Cancelled;
          break;
        }
        if (deadline) {
          if (w->cv.wait_until(lk, *deadline) == std::cv_status::timeout && !w->done) {
            end = End::TimedOut;
            break;
          }
        } else {
          w->cv.wait(lk);
        }
      }
    }
    if (end != End::Finished) {
      if (abort) {
        asio::post(io, abort);
      } else {
        kill();
      }
    }
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
    ec = w->ec;
    return end;
  }

  base::Error failure(const base::Context& ctx, End end, const error_code& ec, std::string_view op) {
    if (end == End::Cancelled) return ctx.Err().wrap(op);
    if (end == End::TimedOut) return base::Errorf(fmt::format("{}: timed out", op));
    return base::Errorf(fmt::format("{}: {}", op, ec.message()));
  }
};

WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSConn::~WSConn() = default;

base::Result<std::unique_ptr<WSConn>> WSConn::Dial(const base::Context& ctx, std::string_view url,
                                                   const Headers& headers, const WSOptions& opts) {
  auto target = parseURL(url);
  if (!target) return target.error();
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  auto deadline = std::chrono::steady_clock::now() + opts.handshakeLimit;

  tcp::resolver resolver(impl->io);
  tcp::resolver::results_type addrs;
  error_code ec;
  auto end = impl->await(
      ctx, deadline,
      [&](Done done) {
        resolver.async_resolve(target->host, target->port, [&addrs, done](error_code e, tcp::resolver::results_type r) {
          addrs = std::move(r);
          done(e);
        });
      },
      ec, [&resolver] { resolver.cancel(); });
  if (end != Impl::End::Finished || ec) return impl->failure(ctx, end, ec, "websocket resolve");

  if (target->tls) {
    impl->tls.emplace(ssl::context::tls_client);
    impl->tls->set_default_verify_paths();
    impl->tls->set_verify_mode(ssl::verify_peer);
    auto s = std::make_unique<StreamOf<beast::ssl_stream<beast::tcp_stream>>>(opts.maxMessage, impl->io, *impl->tls);
    SSL* h = s->ws().next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    error_code bad;
    asio::ip::make_address(target->host, bad);
    if (bad) {
      // A name (not an address): SNI and a check of the name against the certificate.
      SSL_set_tlsext_host_name(h, target->host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, target->host.c_str(), 0);
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(param, target->host.c_str());
    }
    impl->stream = std::move(s);
  } else {
    impl->stream = std::make_unique<StreamOf<beast::tcp_stream>>(opts.maxMessage, impl->io);
  }
  Stream* s = impl->stream.get();
  end = impl->await(ctx, deadline, [&](Done done) { s->connect(addrs, done); }, ec);
  if (end != Impl::End::Finished || ec) return impl->failure(ctx, end, ec, "websocket connect");

  websocket::response_type res;
  end = impl->await(ctx, deadline, [&](Done done) { s->handshake(*target, headers, res, done); }, ec);
  if (end == Impl::End::Finished && ec == websocket::error::upgrade_declined) {
    int status = res.result_int();
    auto err = base::Errorf(fmt::format("websocket handshake: HTTP {}", status));
    if (status == 401 || status == 403) return base::Unauthorized().wrap(err.text());
    return err;
  }
  if (end != Impl::End::Finished || ec) return impl->failure(ctx, end, ec, "websocket handshake");
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

base::Result<WSMessage> WSConn::Read(const base::Context& ctx) {
  beast::flat_buffer buf;
  bool binary = false;
  error_code ec;
  Stream* s = impl_->stream.get();
  auto end = impl_->await(
      ctx, std::nullopt,
      [&](Done done) {
        s->read(buf, [&binary, done](error_code e, bool bin) {
          binary = bin;
          done(e);
        });
      },
      ec);
  if (end == Impl::End::Finished && ec == websocket::error::closed) {
    int code = s->closeCode();
    if (code == kCloseUnauthorized) return base::Unauthorized().wrap(fmt::format("websocket closed with {}", code));
    return base::Errorf(fmt::format("websocket closed with {}", code));
  }
  if (end != Impl::End::Finished || ec) return impl_->failure(ctx, end, ec, "websocket read");
  return WSMessage{beast::buffers_to_string(buf.data()), binary};
}

base::Status WSConn::Write(const base::Context& ctx, std::string_view text) {
  std::lock_guard lk(impl_->writeMu);
  if (impl_->isDead()) return base::Errorf("websocket write: connection closed");
  std::string msg(text);
  error_code ec;
  Stream* s = impl_->stream.get();
  auto end = impl_->await(ctx, std::chrono::steady_clock::now() + impl_->opts.writeLimit,
                          [&](Done done) { s->write(msg, done); }, ec);
  if (end != Impl::End::Finished || ec) return impl_->failure(ctx, end, ec, "websocket write");
  return base::Ok();
}

void WSConn::Drop() { impl_->kill(); }

}  // namespace client
