#pragma once
// The clock and sleeper behind bandwidth limits, apart from any HTTP types.
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace cache {

// Largest single read of a throttled transfer, so that the sleeps stay short.
inline constexpr size_t kThrottleChunk = 32 * 1024;

// The clock and the sleeper of throttling; the defaults are the steady clock and ctx.Sleep.
struct Pacer {
  std::function<base::SteadyTime()> now;
  // Returns false when ctx was cancelled before d passed.
  std::function<bool(const base::Context&, base::Duration)> sleep;

  base::SteadyTime Now() const { return now ? now() : std::chrono::steady_clock::now(); }
  bool Sleep(const base::Context& ctx, base::Duration d) const { return sleep ? sleep(ctx, d) : ctx.Sleep(d); }
};

// bytes per second of a limit in kilobits per second (1000 bits).
inline double BytesPerSec(int64_t kbps) { return static_cast<double>(kbps) * 1000.0 / 8.0; }

}  // namespace cache
