// newPlayer's choice, the silent player and the shared wait.
#include <gtest/gtest.h>

#include <thread>

#include "helpers.h"
#include "player/mpv.h"
#include "player/null_player.h"

namespace player {
namespace {

using namespace std::chrono_literals;

TEST(NewPlayer, FallsBackToTheSilentPlayerWithoutMpv) {
  testutil::TempDir dir;
  testutil::LogCapture logs;
  auto silent = newPlayer(dir / "nowhere/mpv", {}, dir.path(), "out-7", false, logs.logger());
  EXPECT_FALSE(silent->Real());
  EXPECT_NE(dynamic_cast<NullPlayer*>(silent.get()), nullptr);
  EXPECT_TRUE(logs.contains(R"("level":"WARN","msg":"mpv not found: schedule runs without sound","version":"test",)"
                            R"("output":"out-7","bin":")" +
                            dir.path() + R"(/nowhere/mpv"})"));

  auto bare = newPlayer("no-such-player-program", {}, dir.path(), "out-8", false, logs.logger());
  EXPECT_FALSE(bare->Real());

  auto real = newPlayer("mpv", {}, dir.path(), "out-9", true, logs.logger());
  ASSERT_TRUE(real->Real());
  auto* mpv = dynamic_cast<MpvPlayer*>(real.get());
  ASSERT_NE(mpv, nullptr);
  EXPECT_EQ(mpv->IPCPath(), dir.path() + "/mpv-out-9.sock");
  EXPECT_EQ(logs.lines().size(), 2u);
}

TEST(NullPlayer, KeepsTimeSilentlyAndRefusesWhatNeedsAnOutput) {
  NullPlayer p;
  EXPECT_TRUE(p.Play("/media/a.mp3", 5s));
  EXPECT_TRUE(p.SetVolume(40));
  EXPECT_TRUE(p.Stop());
  auto pos = p.Position();
  ASSERT_TRUE(pos);
  EXPECT_FALSE(pos->playing);
  EXPECT_EQ(pos->position, 0s);
  p.Restart();
  EXPECT_FALSE(p.Real());

  const std::string want = "no output: mpv is not installed";
  auto devs = p.AudioDevices();
  ASSERT_FALSE(devs);
  EXPECT_EQ(devs.error().Text(), want);
  for (const auto& st : {p.ShowText("hi", 1s), p.Screenshot("/tmp/x.png"), p.SetAudioDevice("auto")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), want);
  }
  EXPECT_TRUE(p.Close());
  EXPECT_TRUE(p.Play("/media/a.mp3", 0s)) << "still silent and willing after Close";
}

TEST(SleepFor, EndsOnTheFirstOfTimeWakeAndCancellation) {
  auto root = base::Context::Background();
  base::WakeQueue wake;
  EXPECT_TRUE(sleepFor(root, 0s, &wake));
  EXPECT_TRUE(sleepFor(root, -3s, nullptr));
  EXPECT_TRUE(sleepFor(root, 20ms, &wake));
  EXPECT_TRUE(sleepFor(root, 20ms, nullptr));

  wake.Poke();
  EXPECT_FALSE(sleepFor(root, 1h, &wake)) << "a pending wake-up ends the wait";
  std::thread poker([&] {
    std::this_thread::sleep_for(20ms);
    wake.Poke();
  });
  EXPECT_FALSE(sleepFor(root, 1h, &wake));
  poker.join();

  auto ctx = root.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_FALSE(sleepFor(ctx, 1h, &wake));
  canceller.join();
  EXPECT_FALSE(sleepFor(ctx, 1h, nullptr));
  EXPECT_TRUE(sleepFor(ctx, 0s, nullptr)) << "nothing to wait for";
}

}  // namespace
}  // namespace player
