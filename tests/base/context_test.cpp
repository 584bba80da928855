#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "support/helpers.h"

using namespace std::chrono_literals;

namespace {

// The owner of a hook frees what the hook uses as soon as removing it returns; a hook that
// another thread is still running must hold the removal back until it has finished.
TEST(Context, RemovingAHookWaitsForItsRunningCall) {
  auto ctx = base::Context::Background().WithCancel();
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto id = ctx.OnCancel([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);  // a hook slow to return, as under a loaded machine
    finished = true;
  });
  std::jthread canceller([&] { ctx.Cancel(); });
  started.get_future().wait();
  ctx.RemoveOnCancel(id);
  EXPECT_TRUE(finished.load()) << "the removal returned while the hook was still running";
}

TEST(Context, HooksMayRemoveThemselvesAndRegisterAfterTheCancel) {
  auto ctx = base::Context::Background().WithCancel();
  std::uint64_t id = 0;
  int ran = 0;
  id = ctx.OnCancel([&] {
    ctx.RemoveOnCancel(id);  // must not wait for itself
    ++ran;
  });
  ctx.Cancel();
  EXPECT_EQ(ran, 1);
  // Registered after the cancel: runs at once, and removing it is harmless.
  auto late = ctx.OnCancel([&] { ++ran; });
  ctx.RemoveOnCancel(late);
  EXPECT_EQ(ran, 2);
}

// A wait that ends by its deadline while another thread cancels must leave nothing behind that
// the cancel still touches (AddressSanitizer reports it when it does).
TEST(Context, WaitsRacingACancelEndCleanly) {
  for (int i = 0; i < 200; ++i) {
    auto ctx = base::Context::Background().WithCancel();
    base::WakeQueue q;
    std::jthread canceller([&] { ctx.Cancel(); });
    std::jthread poker([&] { q.Poke(); });
    (void)base::WaitFor(ctx, &q, std::chrono::microseconds(i % 7));
  }
}

// Tests learn from Waiting that a loop has gone idle; a pending wake-up means it has not.
TEST(Context, AQueueIsWaitingOnlyWhileAReceiverWaitsWithNothingPending) {
  auto ctx = base::Context::Background().WithCancel();
  base::WakeQueue q;
  EXPECT_FALSE(q.Waiting());
  std::atomic<int> woken{0};
  std::jthread receiver([&] {
    while (base::WaitFor(ctx, &q, 1h) == base::WaitResult::Woken) ++woken;
  });
  ASSERT_TRUE(testutil::eventually([&] { return q.Waiting(); }));
  q.Poke();
  ASSERT_TRUE(testutil::eventually([&] { return woken == 1 && q.Waiting(); }));
  ctx.Cancel();
  receiver.join();
  EXPECT_FALSE(q.Waiting());
  q.Poke();
  EXPECT_FALSE(q.Waiting());
}

TEST(Context, ErrIsTheCauseOrTheCanceledError) {
  auto plain = base::Context::Background().WithCancel();
  plain.Cancel();
  EXPECT_EQ(plain.Err().Text(), "context canceled");
  EXPECT_TRUE(base::Is(plain.Err().Wrap("manifest"), base::Canceled()));

  auto paired = base::Context::Background().WithCancel();
  auto child = paired.WithCancel();
  paired.Cancel(base::Unauthorized());
  EXPECT_TRUE(base::Is(child.Err(), base::Unauthorized()));
  EXPECT_FALSE(base::Is(child.Err(), base::Canceled()));
}

}  // namespace
