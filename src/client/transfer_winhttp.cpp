#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <vector>

#include "base/text.h"
#include "client/transfer.h"
#include "client/winhttp_error.h"
#include "platform/windows/wide.h"

namespace client {

namespace {

using platform::windows::Narrow;
using platform::windows::Wide;

DWORD millis(std::chrono::nanoseconds d) {
  return static_cast<DWORD>(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 1, MAXLONG));
}

// Whether url names a scheme other than http and https; a relative URL names none.
bool otherScheme(std::wstring_view url) {
  const size_t colon = url.find(L':');
  if (colon == 0 || colon == std::wstring_view::npos) return false;
  for (size_t i = 0; i < colon; ++i) {
    const wchar_t c = url[i];
    const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
    if (!letter && (i == 0 || !((c >= L'0' && c <= L'9') || c == L'+' || c == L'-' || c == L'.'))) return false;
  }
  std::wstring scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return scheme != L"http" && scheme != L"https";
}

void CALLBACK closeRequest(PTP_CALLBACK_INSTANCE, void* request) {
  WinHttpCloseHandle(static_cast<HINTERNET>(request));
}

}  // namespace

struct Transfer::Step {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;                                     // guarded by mu: a step is under way
  DWORD error = 0;                                       // guarded by mu: how the last step failed
  DWORD bytes = 0;                                       // guarded by mu: what the last read brought
  bool aborted = false;                                  // guarded by mu
  bool timedOut = false;                                 // guarded by mu
  bool badRedirect = false;                              // guarded by mu: to a scheme not allowed
  std::string body;                                      // the request's body, read by WinHTTP while it sends
  std::vector<char> buf = std::vector<char>(64 * 1024);  // where WinHTTP reads the body to
  std::shared_ptr<Step> self;                            // held until the handle has closed
};

void CALLBACK Transfer::onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* s = reinterpret_cast<Step*>(context);
  if (!s) return;
  std::shared_ptr<Step> keep;  // let go of only after the last use of s
  {
    std::lock_guard lk(s->mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        s->busy = false;
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        s->bytes = *static_cast<DWORD*>(info);
        s->busy = false;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        s->bytes = length;
        s->busy = false;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        s->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        s->busy = false;
        break;
      case WINHTTP_CALLBACK_STATUS_REDIRECT:
        // Wine's WinHTTP follows a file: URL as a path on the same server; the step stops here
        // and the request is closed.
        if (!otherScheme(std::wstring_view(static_cast<const wchar_t*>(info), length))) return;
        s->badRedirect = true;
        break;
      case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        keep = std::move(s->self);
        break;
      default:
        return;
    }
  }
  s->cv.notify_all();
}

Pool::Pool() {
  // The system's proxy settings, with WinHTTP's own discovery where the system has it.
  session_ = WinHttpOpen(L"mirvane-agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                         WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session_) {
    session_ = WinHttpOpen(L"mirvane-agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
}

Pool::~Pool() {
  if (session_) WinHttpCloseHandle(session_);
}

Transfer::Transfer(Pool& pool, const base::Context& ctx, Request req)
    : pool_(pool), ctx_(ctx), req_(std::move(req)), step_(std::make_shared<Step>()) {}

Transfer::~Transfer() {
  hook_.reset();
  // Waits for a timer callback that runs now.
  if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
  abort(false);
  if (connect_) WinHttpCloseHandle(connect_);
}

void Transfer::abort(bool timedOut) {
  {
    std::lock_guard lk(step_->mu);
    if (step_->aborted) return;
    step_->aborted = true;
    step_->timedOut = timedOut;
  }
  step_->cv.notify_all();
  // Ends what WinHTTP does for the request; it lets go of the step once the handle has closed.
  // On a thread of the pool: under Wine the close waits for a read that blocks in the system.
  if (request_ && !TrySubmitThreadpoolCallback(&closeRequest, request_, nullptr)) WinHttpCloseHandle(request_);
}

void CALLBACK Transfer::onTimer(void* self, BOOLEAN) { static_cast<Transfer*>(self)->abort(true); }

template <class F>
DWORD Transfer::run(F start) {
  {
    std::lock_guard lk(step_->mu);
    if (step_->aborted) return ERROR_WINHTTP_OPERATION_CANCELLED;
    step_->busy = true;
    step_->error = 0;
    step_->bytes = 0;
  }
  // The step's callback may come before start returns.
  if (!start()) {
    DWORD err = GetLastError();
    std::lock_guard lk(step_->mu);
    step_->busy = false;
    return err;
  }
  std::unique_lock lk(step_->mu);
  step_->cv.wait(lk, [this] { return !step_->busy || step_->aborted || step_->badRedirect; });
  if (step_->badRedirect) {
    lk.unlock();
    abort(false);
    return ERROR_WINHTTP_REDIRECT_FAILED;
  }
  return step_->busy ? DWORD(ERROR_WINHTTP_OPERATION_CANCELLED) : step_->error;
}

base::Error Transfer::failure(std::string_view why) const {
  return base::Error(req_.method + " " + req_.url + ": " + std::string(why));
}

base::Error Transfer::failure(DWORD err) const {
  {
    std::lock_guard lk(step_->mu);
    if (step_->aborted && step_->timedOut) return failure("no answer within " + base::FormatDuration(req_.timeout));
  }
  if (ctx_.Cancelled()) return ctx_.Err();
  if (err == ERROR_WINHTTP_REDIRECT_FAILED) {
    return failure("only http and https URLs are allowed, for -server and for redirects");
  }
  return failure(WinHttpErrorText(err));
}

base::Status Transfer::Start() {
  if (ctx_.Cancelled()) return ctx_.Err();
  if (!pool_.Session()) return failure(WinHttpErrorText(GetLastError()));
  std::wstring url = Wide(req_.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    return failure("only http and https URLs are allowed, for -server and for redirects");
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  connect_ = WinHttpConnect(pool_.Session(), host.c_str(), parts.nPort, 0);
  if (!connect_) return failure(GetLastError());
  request_ = WinHttpOpenRequest(connect_, Wide(req_.method).c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES,
                                parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (!request_) return failure(GetLastError());
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(step_.get());
  WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
  if (WinHttpSetStatusCallback(
          request_, &Transfer::onStatus,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_REDIRECT,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return failure(GetLastError());
  }
  step_->self = step_;
  hook_.emplace(ctx_, [this] { abort(false); });
  if (req_.timeout.count() > 0) {
    DWORD ms = millis(req_.timeout);
    WinHttpSetTimeouts(request_, int(ms), int(ms), int(ms), int(ms));
    if (!CreateTimerQueueTimer(&timer_, nullptr, &Transfer::onTimer, this, ms, 0, WT_EXECUTEONLYONCE)) timer_ = nullptr;
  } else {
    // Only the context bounds it: a download of any length may take its time.
    WinHttpSetTimeouts(request_, 0, 60000, 0, 0);
  }
  DWORD redirects = 10;
  WinHttpSetOption(request_, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  if (req_.compressed) {
    // Windows 8.1 and later undo gzip themselves; without that the body is asked for as it is.
    DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    WinHttpSetOption(request_, WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip);
  }
  std::wstring headers;
  for (const auto& line : req_.headers) headers += Wide(line) + L"\r\n";
  if (req_.method == "POST") step_->body = req_.body;
  const DWORD bodyLen = DWORD(step_->body.size());
  DWORD err = run([&] {
    return WinHttpSendRequest(request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(), DWORD(-1),
                              bodyLen ? step_->body.data() : WINHTTP_NO_REQUEST_DATA, bodyLen, bodyLen, context);
  });
  if (!err) err = run([&] { return WinHttpReceiveResponse(request_, nullptr); });
  if (err) return failure(err);

  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
    return failure(GetLastError());
  }
  status_ = int(code);
  size = 0;
  WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t), L'\0');
  if (size && WinHttpQueryHeaders(request_, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                  &size, WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(size / sizeof(wchar_t));
    const std::string text = Narrow(raw);
    // The final response's headers, after its status line.
    for (size_t start = text.find("\r\n"); start != std::string::npos && start + 2 < text.size();) {
      start += 2;
      size_t end = text.find("\r\n", start);
      std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
      start = end;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      headers_[name] = base::TrimSpace(line.substr(colon + 1));
    }
  }
  return base::Ok();
}

std::string Transfer::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

base::Result<size_t> Transfer::Read(char* buf, size_t n) {
  if (n == 0 || done_) return size_t{0};
  if (req_.bodyLimit) {
    // Cut at the limit, silently.
    if (total_ >= req_.bodyLimit) {
      done_ = true;
      return size_t{0};
    }
    n = std::min(n, req_.bodyLimit - total_);
  }
  // What has come first (a read for more waits for all of it under Wine), then at most that.
  auto bytes = [this] {
    std::lock_guard lk(step_->mu);
    return step_->bytes;
  };
  DWORD err = run([&] { return WinHttpQueryDataAvailable(request_, nullptr); });
  if (err) return failure(err);
  n = std::min<size_t>({n, step_->buf.size(), bytes()});
  DWORD got = 0;
  if (n > 0) {
    err = run([&] { return WinHttpReadData(request_, step_->buf.data(), DWORD(n), nullptr); });
    if (err) return failure(err);
    got = bytes();
  }
  if (got == 0) {
    done_ = true;
    // WinHTTP ends the body where the connection dropped, as if it were whole.
    if (size_t left = missing())
      return failure("transfer closed with " + std::to_string(left) + " bytes remaining to read");
  }
  std::memcpy(buf, step_->buf.data(), got);
  total_ += got;
  return size_t(got);
}

size_t Transfer::missing() const {
  // Undoing gzip changes the length; a HEAD has no body.
  if (req_.method == "HEAD" || (req_.compressed && !Header("content-encoding").empty())) return 0;
  const std::string declared = Header("content-length");
  size_t want = 0;
  auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), want);
  if (declared.empty() || ec != std::errc() || end != declared.data() + declared.size()) return 0;
  return want > total_ ? want - total_ : 0;
}

base::Result<std::string> Transfer::ReadAll() {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

void Transfer::Discard() {
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n || *n == 0) return;
  }
}

}  // namespace client
