// newPlayer's choice, the silent player and the shared wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "helpers.h"
#include "platform/process.h"
#include "player/ipc.h"
#include "player/mpv.h"
#include "player/null_player.h"

namespace player {
namespace {

using namespace std::chrono_literals;

// The first name is a path and the later bare name is left to the search path. Neither leads to a
// program, so both calls hand back a player that is not real.
TEST(NewPlayer, FallsBackToTheSilentPlayerWithoutMpv) {
  testutil::TempDir dir;
  testutil::LogCapture logs;
  auto silent = newPlayer(dir / "nowhere/mpv", {}, dir.path(), "out-7", false, logs.logger());
  EXPECT_FALSE(silent->Real());
  EXPECT_NE(dynamic_cast<NullPlayer*>(silent.get()), nullptr);
  // The match spans neighbouring fields, so their order in the log line counts too, and bin
  // repeats the path as it was asked for.
  EXPECT_TRUE(logs.contains(R"("level":"WARN","msg":"mpv not found: schedule runs without sound","version":"test",)"
                            R"("output":"out-7","bin":")" +
                            dir.path() + R"(/nowhere/mpv"})"));

  auto bare = newPlayer("no-such-player-program", {}, dir.path(), "out-8", false, logs.logger());
  EXPECT_FALSE(bare->Real());

#ifdef _WIN32
  // Windows' search path holds no mpv here: the fake mpv.exe beside this program stands in.
  const wchar_t* oldPath = _wgetenv(L"PATH");
  // Copied before the change, because _wputenv_s may invalidate the pointer that _wgetenv
  // returned.
  const std::wstring savedPath = oldPath ? oldPath : L"";
  const auto self = std::filesystem::path(*platform::ExecutablePath()).parent_path();
  _wputenv_s(L"PATH", (self.wstring() + L";" + savedPath).c_str());
  auto real = newPlayer("mpv", {}, dir.path(), "out-9", true, logs.logger());
  // Restored before the checks below, since a failing ASSERT leaves the test at once and the
  // environment is shared by the whole process.
  _wputenv_s(L"PATH", savedPath.c_str());
#else
  auto real = newPlayer("mpv", {}, dir.path(), "out-9", true, logs.logger());
#endif
  ASSERT_TRUE(real->Real());
  auto* mpv = dynamic_cast<MpvPlayer*>(real.get());
  ASSERT_NE(mpv, nullptr);
#ifdef _WIN32
  EXPECT_EQ(mpv->IPCPath(), R"(\\.\pipe\mirvane-mpv-out-9)");
#else
  EXPECT_EQ(mpv->IPCPath(), dir.path() + "/mpv-out-9.sock");
#endif
  // One warning for each of the two silent players; finding mpv adds no line.
  EXPECT_EQ(logs.lines().size(), 2u);
}

#ifdef _WIN32
// Pipe names ignore case and the replaced characters: outputs that differ only there still get
// pipes of their own, and the plain IDs keep the plain name.
TEST(IPCPath, EveryOutputHasAPipeOfItsOwn) {
  const std::string prefix = R"(\\.\pipe\mirvane-mpv-)";
  EXPECT_EQ(IPCPath("C:/data", "out-1"), prefix + "out-1");
  EXPECT_EQ(IPCPath("D:/elsewhere", "out-1"), prefix + "out-1") << "one pipe namespace per machine";
  const std::vector<std::string> ids = {"out-1", "Out-1", "OUT-1", "a_b", "a b", "a/b", "a\\b", "a:b", "", "_"};
  std::set<std::string> seen;
  for (const auto& id : ids) {
    const std::string name = IPCPath("C:/data", id);
    EXPECT_TRUE(name.starts_with(prefix)) << id;
    // Windows allows no backslash in the part after the prefix, so the ID a\b must be changed and
    // still stay apart from a/b and a_b.
    EXPECT_EQ(name.find('\\', prefix.size()), std::string::npos) << "no backslash after the prefix: " << name;
    EXPECT_TRUE(seen.insert(name).second) << id << " shares " << name;
  }
}
#endif

TEST(NullPlayer, KeepsTimeSilentlyAndRefusesWhatNeedsAnOutput) {
  NullPlayer p;
  // Commands that only steer playback succeed without doing anything audible, and the position
  // afterwards reads idle at zero.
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
  // These calls need a real output, so they fail with the same text as the device list.
  for (const auto& st : {p.ShowText("hi", 1s), p.Screenshot("/tmp/x.png"), p.SetAudioDevice("auto")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), want);
  }
  EXPECT_TRUE(p.Close());
  EXPECT_TRUE(p.Play("/media/a.mp3", 0s)) << "still silent and willing after Close";
}

// True means the full time passed, false that something cut the wait short. An hour never passes
// here, so each of those waits must be ended by its event.
TEST(SleepFor, EndsOnTheFirstOfTimeWakeAndCancellation) {
  auto root = base::Context::Background();
  base::WakeQueue wake;
  // Zero and negative durations count as already over, with or without a queue.
  EXPECT_TRUE(sleepFor(root, 0s, &wake));
  EXPECT_TRUE(sleepFor(root, -3s, nullptr));
  EXPECT_TRUE(sleepFor(root, 20ms, &wake));
  EXPECT_TRUE(sleepFor(root, 20ms, nullptr));

  // Poked before the wait begins: the queue keeps the wake-up until someone waits.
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
  // With no queue given, only the cancelled context can end this hour.
  EXPECT_FALSE(sleepFor(ctx, 1h, nullptr));
  EXPECT_TRUE(sleepFor(ctx, 0s, nullptr)) << "nothing to wait for";
}

}  // namespace
}  // namespace player
