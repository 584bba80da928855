/*
 * Runs one WebSocket connection on a thread of its own: each public call posts a lambda to that
 * thread's io_context, and the outcome comes back through a callback there. The stream, addresses
 * and buffers are used on that thread, so they need no lock. Calls build on one another: Resolve
 * stores the addresses, Connect creates a plain or TLS stream and uses them, Handshake upgrades
 * it, and then Read and Write exchange messages. Handshake, Read and Write dereference the stream
 * unchecked, so a Connect must have been posted before them.
 */
#include "client/ws_io.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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
#include <optional>
#include <thread>

namespace client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using EcDone = std::function<void(error_code)>;

namespace {

WSOutcome outcomeOf(const error_code& ec) {
  WSOutcome out;
  if (ec) out.error = ec.message();
  return out;
}

// The stream, plain or TLS, behind the operations the connection needs.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual void connect(const tcp::resolver::results_type& addrs, EcDone done) = 0;
  virtual void handshake(const std::string& host, const std::string& path, const Headers& headers,
                         websocket::response_type& res, EcDone done) = 0;
  virtual void read(beast::flat_buffer& buf, std::function<void(error_code, bool binary)> done) = 0;
  virtual void write(const std::string& text, EcDone done) = 0;
  virtual int closeCode() = 0;
  virtual void drop() = 0;
};

template <class Next>
class StreamOf : public Stream {
 public:
  template <class... A>
  explicit StreamOf(size_t maxMessage, A&&... a) : ws_(std::forward<A>(a)...) {
    ws_.read_message_max(maxMessage);
  }

  void connect(const tcp::resolver::results_type& addrs, EcDone done) override {
    beast::get_lowest_layer(ws_).async_connect(addrs, [done](error_code ec, const tcp::endpoint&) { done(ec); });
  }

  void handshake(const std::string& host, const std::string& path, const Headers& headers,
                 websocket::response_type& res, EcDone done) override {
    // The decorator edits the upgrade request as it is built, so it has to be set before
    // async_handshake. set replaces a field of the same name: of two headers named X-A with values
    // 1 and 2, only 2 is sent.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      ws_.async_handshake(res, host, path, done);
    } else {
      auto* s = &ws_;
      // The upgrade starts only after TLS succeeds. By then the caller's lambda and its strings
      // are gone, so host and path are captured by value; res is taken by reference and must
      // outlive the operation.
      ws_.next_layer().async_handshake(ssl::stream_base::client, [s, &res, host, path, done](error_code ec) {
        if (ec) return done(ec);
        s->async_handshake(res, host, path, done);
      });
    }
  }

  void read(beast::flat_buffer& buf, std::function<void(error_code, bool)> done) override {
    ws_.async_read(buf, [this, done](error_code ec, size_t) { done(ec, !ws_.got_text()); });
  }

  void write(const std::string& text, EcDone done) override {
    ws_.text(true);
    // asio::buffer does not copy, so text must stay unchanged until done runs; Impl keeps it in
    // outgoing.
    ws_.async_write(asio::buffer(text), [done](error_code ec, size_t) { done(ec); });
  }

  int closeCode() override { return ws_.reason().code; }

  void drop() override {
    // No close frame is sent. Errors go to ec and are ignored, as the socket may be unconnected or
    // closed already.
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<Next>& ws() { return ws_; }

 private:
  websocket::stream<Next> ws_;
};

}  // namespace

// Everything but the constructor and destructor runs on the I/O thread.
struct WSTransport::Impl {
  size_t maxMessage;
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::resolver resolver{io};
  tcp::resolver::results_type addrs;
  std::optional<ssl::context> tls;
  std::unique_ptr<Stream> stream;
  websocket::response_type response;
  beast::flat_buffer buf;
  std::string outgoing;
  std::thread thread;

  explicit Impl(size_t max) : maxMessage(max) {
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    asio::post(io, [this] { drop(); });
    work.reset();
    io.stop();
    // Handlers use the members, so run() must have returned before those are destroyed. The I/O
    // thread cannot join itself, so the destructor must run on another.
    thread.join();
  }

  void drop() {
    if (stream) stream->drop();
  }

  void open(bool useTLS, const std::string& host) {
    if (!useTLS) {
      stream = std::make_unique<StreamOf<beast::tcp_stream>>(maxMessage, io);
      return;
    }
    tls.emplace(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    auto s = std::make_unique<StreamOf<beast::ssl_stream<beast::tcp_stream>>>(maxMessage, io, *tls);
    SSL* h = s->ws().next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    error_code bad;
    // Parsing only tells names from addresses: localhost fails to parse and sets bad, an IPv4 or
    // IPv6 literal leaves it clear.
    asio::ip::make_address(host, bad);
    if (bad) {
      // A name (not an address): SNI and a check of the name against the certificate.
      SSL_set_tlsext_host_name(h, host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    } else {
      // SNI carries names only, so an address is just matched against the certificate's.
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    }
    stream = std::move(s);
  }
};

WSTransport::WSTransport(size_t maxMessage) : impl_(std::make_unique<Impl>(maxMessage)) {}
WSTransport::~WSTransport() = default;

void WSTransport::Resolve(const std::string& host, const std::string& port, Done done) {
  asio::post(impl_->io, [i = impl_.get(), host, port, done] {
    i->resolver.async_resolve(host, port, [i, done](error_code ec, tcp::resolver::results_type r) {
      i->addrs = std::move(r);
      done(outcomeOf(ec));
    });
  });
}

void WSTransport::CancelResolve() {
  asio::post(impl_->io, [i = impl_.get()] { i->resolver.cancel(); });
}

void WSTransport::Connect(bool tls, const std::string& host, Done done) {
  asio::post(impl_->io, [i = impl_.get(), tls, host, done] {
    i->open(tls, host);
    i->stream->connect(i->addrs, [done](error_code ec) { done(outcomeOf(ec)); });
  });
}

void WSTransport::Handshake(const std::string& hostHeader, const std::string& path, const Headers& headers, Done done) {
  asio::post(impl_->io, [i = impl_.get(), hostHeader, path, headers, done] {
    i->stream->handshake(hostHeader, path, headers, i->response, [i, done](error_code ec) {
      auto out = outcomeOf(ec);
      // An upgrade declined with 401 gives httpStatus 401 beside the error text; other failures
      // leave it 0.
      if (ec == websocket::error::upgrade_declined) out.httpStatus = i->response.result_int();
      done(std::move(out));
    });
  });
}

void WSTransport::Read(Done done) {
  asio::post(impl_->io, [i = impl_.get(), done] {
    // async_read appends to the buffer: without this, "hi" followed by "yo" would be returned as
    // "hiyo".
    i->buf.clear();
    i->stream->read(i->buf, [i, done](error_code ec, bool binary) {
      auto out = outcomeOf(ec);
      // closeCode becomes 4401 if the server closed with that code and 0 if its close frame
      // carried none; any other error leaves it -1.
      if (ec == websocket::error::closed) out.closeCode = i->stream->closeCode();
      if (!ec) {
        out.data = beast::buffers_to_string(i->buf.data());
        out.binary = binary;
      }
      done(std::move(out));
    });
  });
}

void WSTransport::Write(std::string text, Done done) {
  asio::post(impl_->io, [i = impl_.get(), text = std::move(text), done]() mutable {
    // A second Write before the first is done would overwrite the bytes still being sent, so
    // callers must wait for done.
    i->outgoing = std::move(text);
    i->stream->write(i->outgoing, [done](error_code ec) { done(outcomeOf(ec)); });
  });
}

void WSTransport::Drop() {
  asio::post(impl_->io, [i = impl_.get()] { i->drop(); });
}

}  // namespace client
