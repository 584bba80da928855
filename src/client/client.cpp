/*
 * Builds requests from the base URL, runs each on a pooled Transfer in the calling thread, and
 * turns the HTTP status into an answer or an error. The small calls follow one path: Start, which
 * returns once the final headers are in, then Status, then either ReadAll and decoding or Discard,
 * which drains the body so that the connection can serve another request. Media differs in that it
 * hands the running transfer to the caller as a stream. Endpoints makes no request and only works
 * on strings.
 */
#include "client/client.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "client/transfer.h"
#include "protocol/codec.h"

namespace client {

using base::Error;
using base::Result;
using base::Status;

namespace {

std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

Error httpError(std::string_view op, int status) { return Error(fmt::format("{}: HTTP {}", op, status)); }

// The body of a media answer, read straight from its transfer.
class TransferStream : public BodyStream {
 public:
  // The transfer gives its handle back to the client's pool when it is destroyed, so the stream
  // must go before the Client.
  explicit TransferStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  Result<size_t> Read(char* buf, size_t n) override { return t_->Read(buf, n); }

 private:
  std::unique_ptr<Transfer> t_;
};

class EmptyStream : public BodyStream {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

}  // namespace

Client::Client(std::string_view baseURL, Options opts) : base_(baseURL), opts_(opts), pool_(std::make_unique<Pool>()) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Client::~Client() = default;

Result<int> Client::postJSON(const base::Context& ctx, std::string_view path, const std::string& request,
                             const std::function<Status(std::string_view)>& decode) const {
  Request req;
  req.method = "POST";
  req.url = base_ + std::string(path);
  req.headers = {"Content-Type: application/json"};
  req.body = request;
  req.timeout = opts_.timeout;
  Transfer t(*pool_, ctx, std::move(req));
  if (auto st = t.Start(); !st) return st.error();
  int status = t.Status();
  if (status >= 300) {
    t.Discard();
    return status;
  }
  auto body = t.ReadAll();
  if (!body) return body.error();
  // Decoding comes before the caller sees the status: a 2xx answer whose body does not decode is
  // reported as the decoding error, whatever its code.
  if (auto st = decode(*body); !st) return st.error();
  return status;
}

namespace {
// A body decoder for postJSON that stores the decoded answer in out.
template <class T>
std::function<Status(std::string_view)> decodeInto(T& out) {
  // Holds out by reference, so the caller's answer must live until postJSON has returned. When
  // decoding fails, out keeps its old value.
  return [&out](std::string_view body) -> Status {
    auto a = protocol::Decode<T>(body);
    if (!a) return a.error();
    out = std::move(*a);
    return base::Ok();
  };
}
}  // namespace

Result<protocol::PairStart> Client::PairStart(const base::Context& ctx, const base::AnyJSON& deviceInfo) const {
  protocol::PairStart answer;
  auto status =
      postJSON(ctx, "/agent/pair/start", protocol::Encode(protocol::PairStartRequest{deviceInfo}), decodeInto(answer));
  if (!status) return status.error();
  // Any other 2xx has been decoded by now but is refused too; from 300 on, answer is still
  // default-constructed.
  if (*status != 201) return httpError("pair start", *status);
  return answer;
}

Result<protocol::PairPoll> Client::PairPoll(const base::Context& ctx, std::string_view pairingID,
                                            std::string_view pollSecret) const {
  protocol::PairPoll answer;
  protocol::PairPollRequest req{std::string(pairingID), std::string(pollSecret)};
  auto status = postJSON(ctx, "/agent/pair/poll", protocol::Encode(req), decodeInto(answer));
  if (!status) return status.error();
  if (*status == 404 || *status == 410) return base::PairingGone();
  if (*status != 200) return httpError("pair poll", *status);
  return answer;
}

// For W/"a1" the prefix is dropped and a1 is checked between its quotes; "" with nothing inside
// passes, a lone quote does not. The bytes are compared as unsigned char, so those from 0x80 up
// are accepted; as signed values they would fall below 0x21 and be refused.
bool IsEntityTag(std::string_view t) {
  if (t.starts_with("W/")) t.remove_prefix(2);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  for (unsigned char c : t.substr(1, t.size() - 2)) {
    if (c < 0x21 || c == '"' || c == 0x7f) return false;
  }
  return true;
}

Result<ManifestAnswer> Client::Manifest(const base::Context& ctx, std::string_view token, std::string_view etag) const {
  Request req;
  req.url = base_ + "/agent/manifest";
  req.headers = {bearer(token)};
  // The check also keeps line breaks out of the header, since IsEntityTag refuses control
  // characters.
  if (IsEntityTag(etag)) req.headers.push_back("If-None-Match: " + std::string(etag));
  req.timeout = opts_.timeout;
  req.compressed = true;
  // The limit counts decompressed bytes, because the transfer applies it to what curl delivers
  // after undoing gzip.
  req.bodyLimit = kManifestLimit;
  Transfer t(*pool_, ctx, std::move(req));
  if (auto st = t.Start(); !st) return st.error();
  int status = t.Status();
  if (status == 200) {
    auto body = t.ReadAll();
    if (!body) return body.error();
    std::string tag = t.Header("etag");
    // An unusable tag becomes empty, so a later request made with it is unconditional.
    if (!IsEntityTag(tag)) tag.clear();
    return ManifestAnswer{std::move(*body), std::move(tag), false};
  }
  t.Discard();
  if (status == 304) return ManifestAnswer{"", std::string(etag), true};
  if (status == 401 || status == 403) return base::Unauthorized();
  return httpError("manifest", status);
}

Result<MediaAnswer> Client::Media(const base::Context& ctx, std::string_view token, std::string_view sha256,
                                  int64_t offset) const {
  // The digest becomes part of the URL path; anything but a content ID could change it.
  if (!base::IsContentID(sha256)) return Error("bad sha256 " + base::Quote(sha256));
  Request req;
  req.url = base_ + "/agent/media/" + std::string(sha256);
  req.headers = {bearer(token)};
  // An offset of 1000 means 1000 bytes are already held, and as ranges count from 0, the next one
  // is byte 1000. For 0 no header is sent and the whole file is asked for.
  if (offset > 0) req.headers.push_back(fmt::format("Range: bytes={}-", offset));
  // Streaming makes the transfer pause when the reader falls behind, so a large file does not pile
  // up in memory.
  req.stream = true;
  auto t = std::make_unique<Transfer>(*pool_, ctx, std::move(req));
  if (auto st = t->Start(); !st) return st.error();
  int status = t->Status();
  if (status == 200 || status == 206) return MediaAnswer{status, std::make_unique<TransferStream>(std::move(t))};
  // The body is dropped with its connection, not read: without a time limit, a server stalling
  // in an error body would hold the download until its cancellation.
  t.reset();
  // The range began at or past the end of the file. Answering 206 rather than 200 matters:
  // Cache::download truncates the part file on 200, while with 206 it keeps the bytes and the
  // digest check decides.
  if (status == 416) return MediaAnswer{206, std::make_unique<EmptyStream>()};
  if (status == 401 || status == 403) return base::Unauthorized();
  return Error(fmt::format("media {}: HTTP {}", sha256, status));
}

Result<base::Time> Client::ServerTime(const base::Context& ctx, std::string_view token) const {
  Request req;
  req.url = base_ + "/agent/time";
  req.headers = {bearer(token)};
  req.timeout = opts_.timeout;
  Transfer t(*pool_, ctx, std::move(req));
  if (auto st = t.Start(); !st) return st.error();
  int status = t.Status();
  if (status == 200) {
    auto body = t.ReadAll();
    if (!body) return body.error();
    auto a = protocol::Decode<protocol::TimeAnswer>(*body);
    if (!a) return a.error();
    // A missing time would read as the year 1 and throw every schedule off by centuries.
    if (a->Now.IsZero()) return Error("time: answer without \"now\"");
    return a->Now;
  }
  t.Discard();
  if (status == 401 || status == 403) return base::Unauthorized();
  return httpError("time", status);
}

Result<protocol::PlaylogAnswer> Client::PostPlaylog(const base::Context& ctx, std::string_view token,
                                                    const std::vector<protocol::PlayEvent>& events) const {
  Request req;
  req.method = "POST";
  req.url = base_ + "/agent/playlog";
  req.headers = {bearer(token), "Content-Type: application/json"};
  req.body = protocol::EncodeList(events).dump();
  req.timeout = opts_.timeout;
  Transfer t(*pool_, ctx, std::move(req));
  if (auto st = t.Start(); !st) return st.error();
  int status = t.Status();
  if (status == 200) {
    auto body = t.ReadAll();
    if (!body) return body.error();
    return protocol::Decode<protocol::PlaylogAnswer>(*body);
  }
  t.Discard();
  if (status == 401 || status == 403) return base::Unauthorized();
  return httpError("playlog", status);
}

Status Client::UploadScreenshot(const base::Context& ctx, std::string_view token, std::string_view jpeg,
                                const base::UUID& commandID) const {
  Request req;
  req.method = "POST";
  req.url = base_ + "/agent/screenshots/" + commandID.String();
  req.headers = {bearer(token), "Content-Type: image/jpeg"};
  req.body = std::string(jpeg);
  req.timeout = opts_.timeout;
  Transfer t(*pool_, ctx, std::move(req));
  if (auto st = t.Start(); !st) return st.error();
  int status = t.Status();
  t.Discard();
  // A refused token keeps the text "HTTP 401" that the command's answer carries, and is still
  // recognisable as unauthorized.
  if (status == 401 || status == 403) return base::Unauthorized().WrapAs(fmt::format("HTTP {}", status));
  if (status != 204) return Error(fmt::format("HTTP {}", status));
  return base::Ok();
}

std::vector<std::string> Endpoints(std::string_view baseURL, std::string_view storedJSON) {
  if (!storedJSON.empty()) {
    if (auto j = base::json::Parse(storedJSON); j && j->is_array()) {
      std::vector<std::string> list;
      bool ok = true;
      // One element that is not a string rejects the whole list, and an empty list counts as none;
      // both fall through to the derived URL.
      for (const auto& e : *j) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        list.push_back(e.get<std::string>());
      }
      if (ok && !list.empty()) return list;
    }
  }
  std::string url(baseURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (auto i = url.find("https://"); i != std::string::npos) url.replace(i, 8, "wss://");
  if (auto i = url.find("http://"); i != std::string::npos) url.replace(i, 7, "ws://");
  return {url + "/agent/ws"};
}

}  // namespace client
