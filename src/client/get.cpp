/*
 * Runs a one-off request on a pool of its own and, on a 200, packs the pool and the transfer into
 * one stream, so that destroying the stream frees both.
 */
#include "client/get.h"

#include "client/transfer.h"

namespace client {

namespace {

// The body together with the pool its connection came from.
class OwnedStream : public BodyStream {
 public:
  OwnedStream(std::unique_ptr<Pool> pool, std::unique_ptr<Transfer> t) : pool_(std::move(pool)), t_(std::move(t)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return t_->Read(buf, n); }

 private:
  std::unique_ptr<Pool> pool_;  // outlives t_
  std::unique_ptr<Transfer> t_;
};

}  // namespace

base::Result<MediaAnswer> Get(const base::Context& ctx, std::string_view url, std::chrono::nanoseconds deadline) {
  // Declared before t, so on the early returns the transfer is destroyed first and can still give
  // its handle back.
  auto pool = std::make_unique<Pool>();
  Request req;
  req.url = std::string(url);
  req.timeout = deadline;
  req.stream = true;
  auto t = std::make_unique<Transfer>(*pool, ctx, std::move(req));
  if (auto st = t->Start(); !st) return st.error();
  int status = t->Status();
  if (status != 200) return MediaAnswer{status, nullptr};
  return MediaAnswer{status, std::make_unique<OwnedStream>(std::move(pool), std::move(t))};
}

}  // namespace client
