/*
 * Runs a WebSocket client connection as blocking calls over an asynchronous transport. Dial parses
 * the URL, then resolves, connects and shakes hands in that order, and hands out a connection only
 * when all three succeed. Those steps, and later reads and writes, go through Impl::await, which
 * starts an operation and blocks until it reports back, the context is cancelled or a deadline
 * passes. Giving up on a read or write drops the whole connection, so it can't be used afterwards.
 */
#include "client/ws.h"

#include <fmt/format.h>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "client/ws_io.h"

namespace client {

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
    return base::Error(fmt::format("websocket: unsupported URL {:?}", std::string(url)));
  }
  auto slash = url.find_first_of("/?");
  std::string_view authority = url.substr(0, slash);
  t.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  if (t.path.front() == '?') t.path.insert(0, "/");
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Error("websocket: bad host in URL");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return base::Error("websocket: URL without a host");
  t.host = host;
  // An empty port, as in "host:", gets the scheme's default too.
  t.port = port.empty() ? (t.tls ? "443" : "80") : std::string(port);
  return t;
}

// What one outstanding operation reports back to the thread waiting for it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  WSOutcome out;
};

}  // namespace

struct WSConn::Impl {
  WSOptions opts;
  WSTransport io;
  std::mutex writeMu;  // one write at a time on the connection
  std::mutex deadMu;
  bool dead = false;  // guarded by deadMu

  explicit Impl(const WSOptions& o) : opts(o), io(o.maxMessage) {}

  // Marks the connection dead before dropping it, so a write still waiting its turn finds the mark
  // and isn't started.
  void kill() {
    {
      std::lock_guard lk(deadMu);
      dead = true;
    }
    io.Drop();
  }
  bool isDead() {
    std::lock_guard lk(deadMu);
    return dead;
  }

  enum class End { Finished, Cancelled, TimedOut };

  // Starts an operation on the I/O thread and waits for it, for ctx's cancellation or for the
  // deadline. Cancellation and the deadline drop the connection, which ends the operation.
  End await(const base::Context& ctx, std::optional<base::SteadyTime> deadline,
            const std::function<void(WSTransport::Done)>& start, WSOutcome& out,
            const std::function<void()>& abort = nullptr) {
    // Shared with both callbacks: the completion may still be unlocking mu when await has already
    // returned.
    auto w = std::make_shared<Waiter>();
    start([w](WSOutcome o) {
      std::lock_guard lk(w->mu);
      w->done = true;
      w->out = std::move(o);
      w->cv.notify_all();
    });
    End end = End::Finished;
    {
      // Only wakes the loop, which checks ctx itself. Taking mu keeps the wake-up from falling
      // between that check and the wait. The lock below is declared after the hook, so it is
      // released before the hook goes.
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
          // A result that arrives just as the time runs out still counts as finished.
          if (w->cv.wait_until(lk, *deadline) == std::cv_status::timeout && !w->done) {
            end = End::TimedOut;
            break;
          }
        } else {
          w->cv.wait(lk);
        }
      }
    }
    // Runs with mu released, because the completion needs it to report.
    if (end != End::Finished) {
      if (abort) {
        abort();
      } else {
        kill();
      }
    }
    // Waits for the completion even after giving up, since start may refer to the caller's locals.
    // An operation that never called back would block here for good. End stays Cancelled or
    // TimedOut even if the operation succeeded meanwhile.
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
    out = std::move(w->out);
    return end;
  }

  // The end is looked at before out.error, so a cancellation or timeout isn't reported as the
  // error that it caused in the transport.
  static base::Error failure(const base::Context& ctx, End end, const WSOutcome& out, std::string_view op) {
    if (end == End::Cancelled) return ctx.Err().Wrap(op);
    if (end == End::TimedOut) return base::Error(fmt::format("{}: timed out", op));
    return base::Error(fmt::format("{}: {}", op, out.error));
  }
};

WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSConn::~WSConn() = default;

base::Result<std::unique_ptr<WSConn>> WSConn::Dial(const base::Context& ctx, std::string_view url,
                                                   const Headers& headers, const WSOptions& opts) {
  auto target = parseURL(url);
  if (!target) return target.error();
  auto impl = std::make_unique<Impl>(opts);
  auto& io = impl->io;
  // One deadline covers all three steps: with a limit of 10 s, a lookup taking 4 s leaves 6 s for
  // connecting and the handshake.
  auto deadline = std::chrono::steady_clock::now() + opts.handshakeLimit;
  auto failed = [&](Impl::End end, const WSOutcome& out) { return end != Impl::End::Finished || !out.error.empty(); };

  WSOutcome out;
  auto end = impl->await(
      ctx, deadline, [&](WSTransport::Done done) { io.Resolve(target->host, target->port, done); }, out,
      [&io] { io.CancelResolve(); });
  if (failed(end, out)) return impl->failure(ctx, end, out, "websocket resolve");

  end = impl->await(
      ctx, deadline, [&](WSTransport::Done done) { io.Connect(target->tls, target->host, done); }, out);
  if (failed(end, out)) return impl->failure(ctx, end, out, "websocket connect");

  // Puts back the brackets that parseURL took off an IPv6 address, and names the port only when it
  // isn't the scheme's default: ::1 with 8443 becomes [::1]:8443.
  std::string host = target->host.find(':') != std::string::npos ? "[" + target->host + "]" : target->host;
  if (target->port != (target->tls ? "443" : "80")) host += ":" + target->port;
  end = impl->await(
      ctx, deadline, [&](WSTransport::Done done) { io.Handshake(host, target->path, headers, done); }, out);
  // An HTTP status is reported ahead of any transport error; 401 and 403 become Unauthorized so
  // that callers can tell a refusal from other failures.
  if (end == Impl::End::Finished && out.httpStatus != 0) {
    auto err = base::Error(fmt::format("websocket handshake: HTTP {}", out.httpStatus));
    if (out.httpStatus == 401 || out.httpStatus == 403) return base::Unauthorized().Wrap(err.Text());
    return err;
  }
  if (failed(end, out)) return impl->failure(ctx, end, out, "websocket handshake");
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

base::Result<WSMessage> WSConn::Read(const base::Context& ctx) {
  WSOutcome out;
  // No deadline: a quiet connection may wait indefinitely, until ctx is cancelled or the operation
  // ends.
  auto end = impl_->await(
      ctx, std::nullopt, [&](WSTransport::Done done) { impl_->io.Read(done); }, out);
  if (end == Impl::End::Finished && out.closeCode >= 0) {
    int code = out.closeCode;
    if (code == kCloseUnauthorized) return base::Unauthorized().Wrap(fmt::format("websocket closed with {}", code));
    return base::Error(fmt::format("websocket closed with {}", code));
  }
  if (end != Impl::End::Finished || !out.error.empty()) return impl_->failure(ctx, end, out, "websocket read");
  return WSMessage{std::move(out.data), out.binary};
}

base::Status WSConn::Write(const base::Context& ctx, std::string_view text) {
  std::lock_guard lk(impl_->writeMu);
  // Checked under writeMu, so a write queued behind one that timed out fails here. The deadline
  // below is also set after the lock, so time spent queueing doesn't count against writeLimit.
  if (impl_->isDead()) return base::Error("websocket write: connection closed");
  WSOutcome out;
  auto end = impl_->await(
      ctx, std::chrono::steady_clock::now() + impl_->opts.writeLimit,
      [&](WSTransport::Done done) { impl_->io.Write(std::string(text), done); }, out);
  if (end != Impl::End::Finished || !out.error.empty()) return impl_->failure(ctx, end, out, "websocket write");
  return base::Ok();
}

void WSConn::Drop() { impl_->kill(); }

}  // namespace client
