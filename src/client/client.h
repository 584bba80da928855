#pragma once
// The agent's HTTP side of the server link: every request is built from one base URL, carries the
// device token where needed, and maps the server's statuses onto results and sentinel errors.
// A Client holds no mutable state that callers see; all operations may run on many threads at
// once and share one pool of connections.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/any_json.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "protocol/types.h"

namespace client {

struct Options {
  // Total limit of every request except media downloads, body included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

// The manifest endpoint reads at most this much of a body and cuts the rest silently.
inline constexpr size_t kManifestLimit = 32u << 20;

// True for a valid entity tag: "text" or W/"text", the text without quotes, controls or spaces.
bool IsEntityTag(std::string_view t);

struct ManifestAnswer {
  std::string body;
  std::string etag;
  bool notModified = false;
};

// An open response body. Reading ends with 0 at the end of the body; destroying the stream
// closes it. Reads stop with the cancellation of the context the request was made with.
// One thread at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

struct MediaAnswer {
  int status = 0;  // 200 or 206
  std::unique_ptr<BodyStream> body;
};

class Pool;

class Client {
 public:
  // baseURL is the -server value; trailing slashes are removed.
  explicit Client(std::string_view baseURL, Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_; }

  base::Result<protocol::PairStart> PairStart(const base::Context& ctx, const base::AnyJSON& deviceInfo) const;
  base::Result<protocol::PairPoll> PairPoll(const base::Context& ctx, std::string_view pairingID,
                                            std::string_view pollSecret) const;
  // etag empty (or not a valid entity tag): unconditional. A 304 answers notModified with the
  // etag that was sent. An answer's tag that is not a valid entity tag counts as absent.
  base::Result<ManifestAnswer> Manifest(const base::Context& ctx, std::string_view token, std::string_view etag) const;
  // A download without a total time limit; only ctx bounds it. offset > 0 asks for the rest of
  // the file from there. A 416 answer is an empty 206: nothing is left to fetch.
  base::Result<MediaAnswer> Media(const base::Context& ctx, std::string_view token, std::string_view sha256,
                                  int64_t offset) const;
  base::Result<base::Time> ServerTime(const base::Context& ctx, std::string_view token) const;
  base::Result<protocol::PlaylogAnswer> PostPlaylog(const base::Context& ctx, std::string_view token,
                                                    const std::vector<protocol::PlayEvent>& events) const;
  base::Status UploadScreenshot(const base::Context& ctx, std::string_view token, std::string_view jpeg,
                                const base::UUID& commandID) const;

  // POSTs request as JSON to path. A status of 300 or more: the body is read and dropped, and the
  // status is returned. Otherwise the body is handed to decode; its error is returned.
  // Callers judge the status.
  base::Result<int> postJSON(const base::Context& ctx, std::string_view path, const std::string& request,
                             const std::function<base::Status(std::string_view body)>& decode) const;

 private:
  std::string base_;
  Options opts_;
  std::unique_ptr<Pool> pool_;
};

// Command-channel URLs: the stored "endpoints" value (a JSON list of strings) when it holds at
// least one URL, else one URL derived from the base URL (https -> wss, http -> ws, "/agent/ws").
std::vector<std::string> Endpoints(std::string_view baseURL, std::string_view storedJSON);

}  // namespace client
