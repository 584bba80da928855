/*
 * Drives Throttled with a fake source and a fake clock, so that the pacing is checked exactly and
 * without real waiting. Source hands out byte counts and can push the clock forward to imitate
 * slow reading, while FakeClock supplies a Pacer whose sleep moves that same clock. Time in the
 * rate tests is therefore just what the source and the pacer added. The cancellation test uses a
 * Pacer of its own, whose clock stands still and whose sleep cancels the context.
 */
#include "cache/throttled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace cache {
namespace {

using namespace std::chrono;

// A source with endless bandwidth: every read hands over as much as was asked, up to its size.
class Source : public client::BodyStream {
 public:
  explicit Source(int64_t size, base::Duration perRead = {}, base::SteadyTime* clock = nullptr)
      : left_(size), perRead_(perRead), clock_(clock) {}
  // Leaves the buffer unwritten, since the tests look only at counts. Once left_ is 0 it returns
  // 0, which ends the reading loops.
  base::Result<size_t> Read(char*, size_t n) override {
    if (clock_) *clock_ += perRead_;
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  base::Duration perRead_;
  base::SteadyTime* clock_;
};

// A clock that only moves when the reader sleeps (or the source says reading took time).
struct FakeClock {
  base::SteadyTime now{};
  base::Duration slept{};
  int sleeps = 0;
  // Both callbacks capture this, so the FakeClock must stay in place and outlive the Throttled
  // that uses its pacer.
  Pacer pacer() {
    return Pacer{.now = [this] { return now; },
                 .sleep =
                     [this](const base::Context&, base::Duration d) {
                       now += d;
                       slept += d;
                       ++sleeps;
                       return true;
                     }};
  }
};

TEST(ThrottledTest, AverageRateNeverExceedsTheLimit) {
  FakeClock clk;
  auto ctx = base::Context::Background();
  const base::SteadyTime start = clk.now;
  // 800 kbps = 100 000 bytes a second; 10 000 000 bytes take at least 100 s.
  Throttled t(ctx, std::make_unique<Source>(10'000'000), 800, clk.pacer());
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    auto n = t.Read(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    EXPECT_LE(*n, kThrottleChunk);
    total += static_cast<int64_t>(*n);
    double elapsed = duration<double>(clk.now - start).count();
    ASSERT_LE(static_cast<double>(total), 100'000.0 * elapsed + 1.0) << "ahead of the limit after " << total;
  }
  EXPECT_EQ(total, 10'000'000);
  EXPECT_GE(clk.now - start, seconds(100));
  EXPECT_LT(clk.now - start, seconds(101));
}

TEST(ThrottledTest, SlowSourceIsNotSlowedFurther) {
  FakeClock clk;
  auto ctx = base::Context::Background();
  // Each 32 KiB read takes a second: 32 768 B/s, far below 100 000 B/s.
  Throttled t(ctx, std::make_unique<Source>(5 * 32768, seconds(1), &clk.now), 800, clk.pacer());
  std::vector<char> buf(kThrottleChunk);
  while (t.Read(buf.data(), buf.size()).value_or(0) > 0) {
  }
  // At 100 000 B/s a 32 768-byte read is due after about 0.33 s but took 1 s, so no pause is owed.
  EXPECT_EQ(clk.sleeps, 0);
}

TEST(ThrottledTest, CancelDuringTheSleepKeepsTheBytesJustRead) {
  auto ctx = base::Context::Background().WithCancel();
  Pacer pacer{.now = [] { return base::SteadyTime{}; },
              .sleep =
                  [](const base::Context& c, base::Duration) {
                    c.Cancel(base::Error("agent stopping"));
                    return false;
                  }};
  Throttled t(ctx, std::make_unique<Source>(100'000), 8, pacer);
  std::vector<char> buf(kThrottleChunk);
  auto first = t.Read(buf.data(), buf.size());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, kThrottleChunk);
  // The bytes of the first read had already left the source, so they are returned and the
  // cancellation's error waits for this call.
  auto second = t.Read(buf.data(), buf.size());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "agent stopping");
}

}  // namespace
}  // namespace cache
