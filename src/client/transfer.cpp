/*
 * Runs one HTTP request with libcurl in the calling thread. Start, Read, ReadAll and Discard drive
 * it through pump, which lets curl work until a condition holds or the transfer ends; the curl
 * callbacks run inside these calls and fill headers_, buf_ and the flags that pump and finish look
 * at. Call Start first, then Status and Header, then read or discard the body. Pool keeps idle
 * multi handles, whose open connections a later transfer can reuse. Curl holds the address of the
 * Transfer, so the object has to stay where it was built.
 */
#include "client/transfer.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace client {

namespace {

// A slow reader pauses the transfer once this much is buffered (throttled downloads).
constexpr size_t kHighWater = 256 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback requests never go through a proxy, whatever the environment says; the rest of
// NO_PROXY still applies.
const std::string& noProxy() {
  static const std::string list = [] {
    std::string l = "localhost,127.0.0.1,::1";
    // The first variable that is set and not empty wins; the two lists are not merged.
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
      if (const char* v = std::getenv(name); v && *v) {
        l += ",";
        l += v;
        break;
      }
    }
    return l;
  }();
  return list;
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

Pool::Pool() {
  globalInit();
  share_ = curl_share_init();
  // Transfers on different threads use the share at once, so curl needs these lock callbacks; each
  // kind of data has its own lock.
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() {
  // Only handles that were given back are here: transfers still holding one must be destroyed
  // before the pool.
  for (CURLM* m : idle_) curl_multi_cleanup(m);
  curl_share_cleanup(share_);
}

CURLM* Pool::Take() {
  {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      CURLM* m = idle_.back();
      idle_.pop_back();
      return m;
    }
  }
  return curl_multi_init();
}

void Pool::Give(CURLM* m) {
  std::lock_guard lk(mu_);
  idle_.push_back(m);
}

void Pool::lock(CURL*, curl_lock_data data, curl_lock_access, void* p) { static_cast<Pool*>(p)->locks_[data].lock(); }

void Pool::unlock(CURL*, curl_lock_data data, void* p) { static_cast<Pool*>(p)->locks_[data].unlock(); }

Transfer::Transfer(Pool& pool, const base::Context& ctx, Request req) : pool_(pool), ctx_(ctx), req_(std::move(req)) {
  multi_ = pool_.Take();
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  // Nothing but HTTP: a -server of file:// or a redirect to another protocol must not read local
  // files or reach other services.
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy_, CURLOPT_SHARE, pool_.Share());
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, noProxy().c_str());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  if (req_.timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req_.timeout).count();
    // Curl reads 0 as no limit, so a timeout of 500 microseconds, which rounds down to 0 ms,
    // becomes 1 ms.
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }
  if (req_.compressed) curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (req_.method == "POST") {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    // Curl keeps this pointer and does not copy the body, so req_.body must stay unchanged until
    // the transfer ends.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, req_.body.data());
    // No "100 Continue" round trip for large bodies.
    headerList_ = curl_slist_append(headerList_, "Expect:");
  } else if (req_.method != "GET") {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  for (const auto& h : req_.headers) headerList_ = curl_slist_append(headerList_, h.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
}

Transfer::~Transfer() {
  // The hook goes first, because it would wake a handle that another transfer may own once Give
  // has run.
  hook_.reset();
  if (added_) curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headerList_);
  pool_.Give(multi_);
}

base::Status Transfer::Start() {
  if (ctx_.Cancelled()) return ctx_.Err();
  CURLM* m = multi_;
  // Lets the cancelling thread wake a pump that is blocked in curl_multi_poll; otherwise the
  // cancellation could go unnoticed for up to a second.
  hook_.emplace(ctx_, [m] { curl_multi_wakeup(m); });
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
    return base::Error(req_.method + " " + req_.url + ": cannot start the request");
  }
  added_ = true;
  auto st = pump([this] { return headersDone_; });
  if (!st) return st;
  if (!headersDone_) {
    // Finished without a final response (should not happen with HTTP).
    if (auto f = finish(); !f) return f;
  }
  return base::Ok();
}

template <class Pred>
base::Status Transfer::pump(Pred ready) {
  for (;;) {
    if (ready()) return base::Ok();
    if (done_) return finish();
    if (ctx_.Cancelled()) return ctx_.Err();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    // Tested again before waiting: the perform call may have met the condition, and polling then
    // could block for up to 1000 ms with the data at hand.
    if (ready() || done_) continue;
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

base::Status Transfer::finish() const {
  if (result_ == CURLE_OK) return base::Ok();
  // onWrite ended the transfer on purpose at the body limit; the shortened body counts as success.
  if (result_ == CURLE_WRITE_ERROR && cut_) return base::Ok();
  if (ctx_.Cancelled()) return ctx_.Err();
  std::string why = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
  if (result_ == CURLE_UNSUPPORTED_PROTOCOL) {
    why = "only http and https URLs are allowed, for -server and for redirects (" + why + ")";
  }
  return base::Error(req_.method + " " + req_.url + ": " + why);
}

int Transfer::Status() const {
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

std::string Transfer::Header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

base::Result<size_t> Transfer::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    // Buffered bytes are handed out before done_ is looked at, so data that came in before a
    // failure still reaches the reader.
    if (pos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - pos_);
      std::memcpy(buf, buf_.data() + pos_, k);
      pos_ += k;
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      }
      return k;
    }
    if (done_) {
      if (auto st = finish(); !st) return st.error();
      return size_t{0};
    }
    if (paused_) {
      // Cleared before the call, as curl may deliver the held-back data from within it and onWrite
      // may then pause again.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (auto st = pump([this] { return pos_ < buf_.size(); }); !st) return st.error();
  }
}

base::Result<std::string> Transfer::ReadAll() {
  if (auto st = pump([] { return false; }); !st) return st.error();
  std::string out = buf_.substr(pos_);
  buf_.clear();
  pos_ = 0;
  return out;
}

void Transfer::Discard() {
  // Set before resuming, so that onWrite drops what arrives instead of buffering it or pausing
  // again.
  discard_ = true;
  buf_.clear();
  pos_ = 0;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  (void)pump([] { return false; });
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  if (t->discard_) return len;
  size_t limit = t->req_.bodyLimit;
  // With a limit of 100 and 90 bytes stored, an offer of 16 stores 10 and returns 10, which curl
  // treats as a write error.
  if (limit && t->total_ + len > limit) {
    size_t take = limit - t->total_;
    t->buf_.append(p, take);
    t->total_ += take;
    t->cut_ = true;
    return take;  // fewer than offered: curl ends the transfer
  }
  // Curl holds on to the refused bytes and offers them again after the pause, so total_ must not
  // count them yet.
  if (t->req_.stream && t->buf_.size() - t->pos_ >= kHighWater) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buf_.append(p, len);
  t->total_ += len;
  return len;
}

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  std::string_view line(p, len);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim answer or a redirect) starts with fresh headers.
    t->headers_.clear();
    t->sawLocation_ = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    // Interim 1xx answers and redirects that curl will follow are not the final response. A
    // redirect code without a Location header is, as there is nowhere to go.
    if (code >= 200 && !(isRedirect(code) && t->sawLocation_)) t->headersDone_ = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (name == "location") t->sawLocation_ = true;
  // Names are stored in lower case, so Header must be asked for etag, not ETag; a repeated header
  // keeps its last value.
  t->headers_[name] = base::TrimSpace(line.substr(colon + 1));
  return len;
}

int Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes curl abort the transfer; finish then reports the context's error.
  return static_cast<Transfer*>(self)->ctx_.Cancelled() ? 1 : 0;
}

}  // namespace client
