// The command channel's WebSocket on WinHTTP (ws.h): the system's proxy settings and certificate
// store, as for HTTP. WinHTTP runs asynchronously and the calling thread waits for each step, so
// that a cancellation, the handshake's limit or the write limit ends the wait at once (a blocking
// WinHTTP call ends on neither under Wine). The handles are then closed on a thread of the pool,
// since under Wine a close waits for a receive that blocks, and what WinHTTP still does finishes
// on the connection's own buffers, which live until its last handle has closed.
#include <windows.h>

#include <winhttp.h>

#include <fmt/format.h>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "client/winhttp_error.h"
#include "client/ws.h"
#include "platform/windows/wide.h"

namespace client {

namespace {

using platform::windows::Wide;

DWORD timeoutMillis(base::Duration d) {
  return static_cast<DWORD>(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 1, MAXLONG));
}

void CALLBACK closeHandle(PTP_CALLBACK_INSTANCE, void* handle) { WinHttpCloseHandle(static_cast<HINTERNET>(handle)); }

// One kind of operation: a step of the handshake, a receive or a send. At most one of each is
// under way.
struct Op {
  bool busy = false;
  DWORD error = 0;
  DWORD bytes = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE type = WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE;
};

enum class End { Finished, Cancelled, TimedOut, Dropped };

// What WinHTTP's callbacks reach: the request's and the WebSocket's state and buffers.
struct Link {
  std::mutex mu;
  std::condition_variable cv;
  Op step;                      // guarded by mu
  Op recv;                      // guarded by mu
  Op send;                      // guarded by mu
  bool dead = false;            // guarded by mu: dropped, or never to be used again
  bool upgraded = false;        // guarded by mu: the socket's callbacks are the ones that come
  HINTERNET request = nullptr;  // guarded by mu; closed by drop, or once upgraded
  HINTERNET socket = nullptr;   // guarded by mu; closed by drop
  int open = 0;                 // guarded by mu: handles whose closing WinHTTP has yet to report
  std::shared_ptr<Link> self;   // guarded by mu: held while open > 0
  std::vector<char> buf = std::vector<char>(64 * 1024);  // where a receive writes
  std::string outgoing;                                  // what a send reads

  static void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD) {
    auto* l = reinterpret_cast<Link*>(context);
    if (!l) return;
    std::shared_ptr<Link> keep;  // let go of only after the last use of l
    {
      std::lock_guard lk(l->mu);
      switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
          l->step.busy = false;
          break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: {
          auto* s = static_cast<WINHTTP_WEB_SOCKET_STATUS*>(info);
          l->recv.bytes = s->dwBytesTransferred;
          l->recv.type = s->eBufferType;
          l->recv.busy = false;
          break;
        }
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
          l->send.busy = false;
          break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
          if (!l->upgraded) {
            l->step.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            l->step.busy = false;
            break;
          }
          auto* r = static_cast<WINHTTP_WEB_SOCKET_ASYNC_RESULT*>(info);
          Op* op = r->Operation == WINHTTP_WEB_SOCKET_RECEIVE_OPERATION ? &l->recv
                   : r->Operation == WINHTTP_WEB_SOCKET_SEND_OPERATION  ? &l->send
                                                                        : nullptr;
          if (!op) return;
          op->error = r->AsyncResult.dwError;
          op->busy = false;
          break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
          if (--l->open == 0) keep = std::move(l->self);
          break;
        default:
          return;
      }
    }
    l->cv.notify_all();
  }

  // Gives the handles back to WinHTTP; any thread, once. A wait under way ends.
  void drop() {
    HINTERNET handles[2];
    {
      std::lock_guard lk(mu);
      if (dead) return;
      dead = true;
      handles[0] = std::exchange(socket, nullptr);
      handles[1] = std::exchange(request, nullptr);
    }
    cv.notify_all();
    for (HINTERNET h : handles) {
      if (h && !TrySubmitThreadpoolCallback(&closeHandle, h, nullptr)) WinHttpCloseHandle(h);
    }
  }

  // Starts one operation (start gives WinHTTP's error code, 0 when it took the operation) and
  // waits for its end, for ctx's cancellation or for the deadline; the last two drop the
  // connection. err: how a finished operation failed, 0 if it did not.
  template <class F>
  End run(const base::Context& ctx, Op& op, std::optional<base::SteadyTime> deadline, F start, DWORD& err) {
    {
      std::lock_guard lk(mu);
      if (dead) return End::Dropped;
      op = Op{.busy = true};
    }
    // The operation's callback may come before start returns.
    if (DWORD e = start(); e != ERROR_SUCCESS && e != ERROR_IO_PENDING) {
      std::lock_guard lk(mu);
      op.busy = false;
      err = e;
      return End::Finished;
    }
    End end = End::Finished;
    {
      base::CancelHook hook(ctx, [this] {
        std::lock_guard lk(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      while (op.busy) {
        if (dead) return End::Dropped;
        if (ctx.Cancelled()) {
          end = End::Cancelled;
          break;
        }
        if (!deadline) {
          cv.wait(lk);
        } else if (cv.wait_until(lk, *deadline) == std::cv_status::timeout && op.busy) {
          end = End::TimedOut;
          break;
        }
      }
      err = op.error;
    }
    if (end != End::Finished) drop();
    return end;
  }
};

base::Error failure(const base::Context& ctx, End end, DWORD err, std::string_view op) {
  switch (end) {
    case End::Cancelled:
      return ctx.Err().Wrap(op);
    case End::TimedOut:
      return base::Error(fmt::format("{}: timed out", op));
    case End::Dropped:
      return base::Error(fmt::format("{}: connection closed", op));
    case End::Finished:
      break;
  }
  if (err == ERROR_WINHTTP_TIMEOUT) return base::Error(fmt::format("{}: timed out", op));
  return base::Error(fmt::format("{}: {}", op, WinHttpErrorText(err)));
}

}  // namespace

struct WSConn::Impl {
  WSOptions opts;
  std::shared_ptr<Link> link = std::make_shared<Link>();
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  std::mutex writeMu;  // one write at a time on the connection

  explicit Impl(const WSOptions& o) : opts(o) {}
  ~Impl() {
    link->drop();
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
  }
};

WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSConn::~WSConn() = default;

base::Result<std::unique_ptr<WSConn>> WSConn::Dial(const base::Context& ctx, std::string_view url,
                                                   const Headers& headers, const WSOptions& opts) {
  // WinHTTP knows the WebSocket's URLs by the schemes of the HTTP request that upgrades.
  std::string httpURL;
  if (url.starts_with("ws://")) {
    httpURL = "http://" + std::string(url.substr(5));
  } else if (url.starts_with("wss://")) {
    httpURL = "https://" + std::string(url.substr(6));
  } else {
    return base::Error(fmt::format("websocket: unsupported URL {:?}", std::string(url)));
  }
  std::wstring wide = Wide(httpURL);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(wide.c_str(), DWORD(wide.size()), 0, &parts) || parts.dwHostNameLength == 0) {
    return base::Error("websocket: URL without a host");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty() || path.front() == L'?') path.insert(0, L"/");
  if (ctx.Cancelled()) return ctx.Err().Wrap("websocket connect");

  auto impl = std::make_unique<Impl>(opts);
  Link& l = *impl->link;
  // A session of its own: the connection's callbacks are set on it before its handles exist.
  impl->session = WinHttpOpen(L"mirvane-agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!impl->session) {
    impl->session = WinHttpOpen(L"mirvane-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  auto lastError = [&](std::string_view op) { return failure(ctx, End::Finished, GetLastError(), op); };
  if (!impl->session) return lastError("websocket connect");
  if (WinHttpSetStatusCallback(impl->session, &Link::onStatus,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return lastError("websocket connect");
  }
  impl->connect = WinHttpConnect(impl->session, host.c_str(), parts.nPort, 0);
  if (!impl->connect) return lastError("websocket connect");
  HINTERNET request =
      WinHttpOpenRequest(impl->connect, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                         parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!request) return lastError("websocket connect");
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&l);
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  {
    std::lock_guard lk(l.mu);
    l.request = request;
    l.open = 1;
    l.self = impl->link;
  }
  const DWORD ms = timeoutMillis(opts.handshakeLimit);
  WinHttpSetTimeouts(request, int(ms), int(ms), int(ms), int(ms));
  // An answer other than the upgrade is reported as it is, not followed.
  DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
  if (!WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
    return lastError("websocket connect");
  }
  std::wstring lines;
  for (const auto& [k, v] : headers) lines += Wide(k) + L": " + Wide(v) + L"\r\n";

  const auto deadline = std::chrono::steady_clock::now() + opts.handshakeLimit;
  DWORD err = 0;
  End end = l.run(
      ctx, l.step, deadline,
      [&]() -> DWORD {
        return WinHttpSendRequest(request, lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : lines.c_str(), DWORD(-1),
                                  WINHTTP_NO_REQUEST_DATA, 0, 0, context)
                   ? 0
                   : GetLastError();
      },
      err);
  if (end != End::Finished || err) return failure(ctx, end, err, "websocket connect");
  end = l.run(
      ctx, l.step, deadline, [&]() -> DWORD { return WinHttpReceiveResponse(request, nullptr) ? 0 : GetLastError(); },
      err);
  if (end != End::Finished || err) return failure(ctx, end, err, "websocket handshake");

  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return lastError("websocket handshake");
  }
  if (code != HTTP_STATUS_SWITCH_PROTOCOLS) {
    auto text = fmt::format("websocket handshake: HTTP {}", code);
    if (code == HTTP_STATUS_DENIED || code == HTTP_STATUS_FORBIDDEN) return base::Unauthorized().Wrap(text);
    return base::Error(text);
  }
  // The handshake's limit is not the messages': the channel may stay quiet for long.
  WinHttpSetTimeouts(request, 0, 0, 0, 0);
  HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, context);
  if (!socket) return lastError("websocket handshake");
  {
    std::lock_guard lk(l.mu);
    l.upgraded = true;
    l.socket = socket;
    ++l.open;
    l.request = nullptr;
  }
  WinHttpCloseHandle(request);  // nothing is under way on it
  return std::unique_ptr<WSConn>(new WSConn(std::move(impl)));
}

base::Result<WSMessage> WSConn::Read(const base::Context& ctx) {
  Link& l = *impl_->link;
  WSMessage msg;
  for (;;) {
    HINTERNET socket;
    {
      std::lock_guard lk(l.mu);
      socket = l.socket;
    }
    DWORD err = 0;
    End end = l.run(
        ctx, l.recv, std::nullopt,
        [&]() -> DWORD { return WinHttpWebSocketReceive(socket, l.buf.data(), DWORD(l.buf.size()), nullptr, nullptr); },
        err);
    if (end != End::Finished || err) return failure(ctx, end, err, "websocket read");
    Op got;
    {
      std::lock_guard lk(l.mu);
      got = l.recv;
    }
    if (got.type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      USHORT code = 0;
      char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH];
      DWORD reasonLen = 0;
      WinHttpWebSocketQueryCloseStatus(socket, &code, reason, sizeof reason, &reasonLen);
      l.drop();
      // A close without a code reads as on Linux, with none.
      int c = code == WINHTTP_WEB_SOCKET_EMPTY_CLOSE_STATUS ? 0 : code;
      auto text = fmt::format("websocket closed with {}", c);
      if (c == kCloseUnauthorized) return base::Unauthorized().Wrap(text);
      return base::Error(text);
    }
    if (msg.data.size() + got.bytes > impl_->opts.maxMessage) {
      l.drop();
      return base::Error("websocket read: message too big");
    }
    msg.data.append(l.buf.data(), got.bytes);
    msg.binary = got.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
                 got.type == WINHTTP_WEB_SOCKET_BINARY_FRAGMENT_BUFFER_TYPE;
    if (got.type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
        got.type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE) {
      return msg;
    }
  }
}

base::Status WSConn::Write(const base::Context& ctx, std::string_view text) {
  std::lock_guard wlk(impl_->writeMu);
  Link& l = *impl_->link;
  HINTERNET socket;
  {
    std::lock_guard lk(l.mu);
    if (l.dead) return base::Error("websocket write: connection closed");
    socket = l.socket;
  }
  l.outgoing.assign(text);
  DWORD err = 0;
  End end = l.run(
      ctx, l.send, std::chrono::steady_clock::now() + impl_->opts.writeLimit,
      [&]() -> DWORD {
        return WinHttpWebSocketSend(socket, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE, l.outgoing.data(),
                                    DWORD(l.outgoing.size()));
      },
      err);
  if (end != End::Finished || err) return failure(ctx, end, err, "websocket write");
  return base::Ok();
}

void WSConn::Drop() { impl_->link->drop(); }

}  // namespace client
