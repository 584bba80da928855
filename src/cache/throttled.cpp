/*
 * Slows a wrapped body stream by sleeping after a read whenever the bytes so far arrived sooner
 * than the rate allows.
 */
#include "cache/throttled.h"

#include <algorithm>

namespace cache {

Throttled::Throttled(const base::Context& ctx, std::unique_ptr<client::BodyStream> r, int64_t kbps, Pacer pacer)
    : ctx_(ctx), r_(std::move(r)), bytesPerSec_(BytesPerSec(kbps)), pacer_(std::move(pacer)), start_(pacer_.Now()) {}

base::Result<size_t> Throttled::Read(char* buf, size_t n) {
  if (pending_) return *pending_;
  auto got = r_->Read(buf, std::min(n, kThrottleChunk));
  if (!got) return got;
  n_ += static_cast<int64_t>(*got);
  // At 800 kbps (100000 bytes/s), 32768 bytes are due after 0.328 s; if 0.1 s has passed, the wait
  // is 0.228 s.
  std::chrono::duration<double> due(static_cast<double>(n_) / bytesPerSec_);
  auto wait = std::chrono::duration_cast<base::Duration>(due) - (pacer_.Now() - start_);
  if (wait > base::Duration::zero() && !pacer_.Sleep(ctx_, wait)) {
    pending_ = ctx_.Err();
    if (*got == 0) return *pending_;
  }
  return got;
}

}  // namespace cache
