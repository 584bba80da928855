#pragma once
// One HTTP exchange on libcurl, driven by the calling thread through a multi handle so that a
// cancellation wakes it at once, and read either whole or as a stream. Internal to the client.
// On Windows the same on WinHTTP (transfer_winhttp.h).
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/client.h"

namespace client {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;     // "Name: value"
  std::string body;                     // sent when method is POST
  std::chrono::nanoseconds timeout{0};  // 0: no total limit
  bool compressed = false;              // ask for a gzip body, undone transparently
  size_t bodyLimit = 0;                 // > 0: read at most this much body, cut the rest off
  bool stream = false;                  // read through Read: pause while the reader lags
};

}  // namespace client

#ifdef _WIN32
#include "client/transfer_winhttp.h"
#else
#include <curl/curl.h>

namespace client {

// Multi handles that keep their connections between requests; each is used by one transfer at
// a time, so connections are reused across threads without sharing a handle between them.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLM* Take();
  void Give(CURLM* m);
  CURLSH* Share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* p);
  static void unlock(CURL*, curl_lock_data data, void* p);

  std::mutex mu_;
  std::vector<CURLM*> idle_;  // guarded by mu_
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

class Transfer {
 public:
  Transfer(Pool& pool, const base::Context& ctx, Request req);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the headers of the final response.
  base::Status Start();
  int Status() const;
  // A response header by lower-case name; empty when absent.
  std::string Header(const std::string& name) const;

  // The next bytes of the body; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t n);
  // The rest of the body (up to the request's bodyLimit).
  base::Result<std::string> ReadAll();
  // Reads the rest of the body and drops it.
  void Discard();

 private:
  template <class Pred>
  base::Status pump(Pred done);
  base::Status finish() const;
  static size_t onWrite(char* p, size_t size, size_t n, void* self);
  static size_t onHeader(char* p, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  Pool& pool_;
  base::Context ctx_;
  Request req_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headerList_ = nullptr;
  std::optional<base::CancelHook> hook_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  std::map<std::string, std::string> headers_;
  bool sawLocation_ = false;
  bool headersDone_ = false;
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;

  std::string buf_;  // body bytes not yet read; pos_ of them are consumed
  size_t pos_ = 0;
  size_t total_ = 0;
  bool cut_ = false;
  bool paused_ = false;
  bool discard_ = false;
};

}  // namespace client
#endif
