// The mpv player driving Debian's real mpv, without sound card or display (--ao=null, --vo=null).
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <fstream>

#include "helpers.h"
#include "player/mpv.h"

namespace player {
namespace {

using namespace std::chrono_literals;

// A mono 16-bit PCM WAV of a quiet 440 Hz tone.
void writeWav(const std::string& path, int seconds) {
  const uint32_t rate = 8000;
  const uint32_t samples = rate * uint32_t(seconds);
  const uint32_t dataBytes = samples * 2;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + dataBytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(dataBytes);
  for (uint32_t i = 0; i < samples; ++i) u16(uint16_t(int16_t(2000 * std::sin(2 * M_PI * 440 * i / rate))));
}

// Pids of the processes whose command line holds needle.
std::vector<int> pidsWith(const std::string& needle) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.empty()) continue;  // a zombie has none
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find(needle) != std::string::npos) out.push_back(pid);
  }
  closedir(d);
  return out;
}

class RealMpvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wav_ = dir_ / "tone.wav";
    writeWav(wav_, 30);
    player_ = newMPV("mpv", {"--no-config", "--ao=null", "--vo=null"}, dir_.path(), "speakers", false, logs_.logger());
  }
  void TearDown() override {
    if (player_) (void)player_->Close();
  }

  std::vector<int> running() { return pidsWith(player_->IPCPath()); }

  // Position once mpv reports playing.
  std::optional<PlayPosition> playingPosition() {
    std::optional<PlayPosition> out;
    testutil::eventually([&] {
      auto r = player_->Position();
      if (r && r->playing) out = *r;
      return out.has_value();
    });
    return out;
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  std::string wav_;
  std::shared_ptr<MpvPlayer> player_;
};

TEST_F(RealMpvTest, PlaysFromTheOffsetAndStopGoesIdle) {
  auto before = player_->Position();
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_FALSE(before->playing) << "a fresh mpv is idle";

  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(player_->Play(wav_, 5s));
  auto p1 = playingPosition();
  ASSERT_TRUE(p1) << "mpv never reported playing";
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(p1->position, 4900ms);
  EXPECT_LE(p1->position, 5s + elapsed + 500ms);

  std::optional<PlayPosition> p2;
  ASSERT_TRUE(testutil::eventually([&] {
    auto r = player_->Position();
    if (r && r->playing && r->position >= p1->position + 200ms) p2 = *r;
    return p2.has_value();
  })) << "the position does not advance";

  ASSERT_TRUE(player_->Stop());
  ASSERT_TRUE(testutil::eventually([&] {
    auto r = player_->Position();
    return r && !r->playing && r->position == 0s;
  }));
  EXPECT_EQ(running().size(), 1u) << "mpv stays running while idle";
}

// A PC without a working sound device: mpv says why over the connection, and only there (its own
// lines and the sound libraries' used to fill the service's journal).
TEST_F(RealMpvTest, ASoundDeviceThatCannotOpenIsToldInMpvsWords) {
  (void)player_->Close();
  player_ = newMPV("mpv", {"--no-config", "--ao=alsa", "--audio-device=alsa/mirvane-no-such-device", "--vo=null"},
                   dir_.path(), "speakers", false, logs_.logger());
  EXPECT_FALSE(player_->AudioFault());
  ASSERT_TRUE(player_->Play(wav_, 0s));
  std::optional<std::string> fault;
  ASSERT_TRUE(testutil::eventually([&] { return (fault = player_->AudioFault()).has_value(); }));
  EXPECT_TRUE(fault->starts_with("audio output initialization failed (ao/alsa: ")) << *fault;

  // The same player plays as soon as a device works again; the fault belongs to the last load.
  (void)player_->Close();
  player_ = newMPV("mpv", {"--no-config", "--ao=null", "--vo=null"}, dir_.path(), "speakers", false, logs_.logger());
  ASSERT_TRUE(player_->Play(wav_, 0s));
  ASSERT_TRUE(playingPosition());
  EXPECT_FALSE(player_->AudioFault());
}

TEST_F(RealMpvTest, ListsAudioDevices) {
  auto devs = player_->AudioDevices();
  ASSERT_TRUE(devs) << devs.error().Text();
  ASSERT_FALSE(devs->empty());
  EXPECT_EQ(devs->front().Name, "auto");
}

TEST_F(RealMpvTest, VolumeSetWhileDownAndOutsideKillSurviveRestarts) {
  ASSERT_TRUE(player_->Play(wav_, 0s));
  auto first = running();
  ASSERT_EQ(first.size(), 1u);

  player_->Restart();
  EXPECT_TRUE(testutil::eventually([&] { return running().empty(); }));
  ASSERT_TRUE(player_->SetVolume(40));
  auto second = running();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(pidsWith("--volume=40"), second);

  ASSERT_EQ(kill(second[0], SIGKILL), 0);
  ASSERT_TRUE(testutil::eventually([&] { return running().empty(); }));
  // The exit is noticed by the next command, which brings mpv back with the stored volume.
  ASSERT_TRUE(testutil::eventually([&] {
    (void)player_->Play(wav_, 0s);
    auto now = running();
    return now.size() == 1 && now[0] != second[0];
  }));
  EXPECT_TRUE(logs_.contains("mpv exited, restarting"));
  EXPECT_EQ(pidsWith("--volume=40"), running());
  EXPECT_TRUE(playingPosition().has_value());
}

TEST_F(RealMpvTest, CloseEndsMpvAndLaterCommandsFail) {
  ASSERT_TRUE(player_->Play(wav_, 0s));
  ASSERT_EQ(running().size(), 1u);
  ASSERT_TRUE(player_->Close());
  // Close returns after mpv quit (or was killed); only the reaping may lag a moment.
  EXPECT_TRUE(testutil::eventually([&] { return running().empty(); }));

  auto st = player_->Play(wav_, 0s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "player closed");
  EXPECT_TRUE(running().empty());
}

}  // namespace
}  // namespace player
