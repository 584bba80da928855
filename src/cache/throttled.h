#pragma once
// A body reader that keeps the average rate of one transfer under a limit, measured from the
// transfer's start. Also used for downloads of agent builds.
#include <cstdint>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "cache/pacer.h"
#include "client/client.h"

namespace cache {

class Throttled : public client::BodyStream {
 public:
  // The transfer starts now (by the pacer's clock). kbps must be above 0.
  Throttled(const base::Context& ctx, std::unique_ptr<client::BodyStream> r, int64_t kbps, Pacer pacer = {});

  // Reads at most kThrottleChunk bytes, then sleeps as long as the transfer is ahead of its
  // rate. A cancellation during that sleep still hands over the bytes just read; the next read
  // reports it.
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::Context ctx_;
  std::unique_ptr<client::BodyStream> r_;
  double bytesPerSec_;
  Pacer pacer_;
  base::SteadyTime start_;
  int64_t n_ = 0;
  std::optional<base::Error> pending_;
};

}  // namespace cache
