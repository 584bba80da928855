#include "player/null_player.h"

namespace player {

namespace {
base::Error noOutput() { return base::Errorf("no output: mpv is not installed"); }
}  // namespace

base::Result<std::vector<AudioDevice>> nullPlayer::AudioDevices() { return noOutput(); }
base::Status nullPlayer::Screenshot(const std::string&) { return noOutput(); }
base::Status nullPlayer::SetAudioDevice(const std::string&) { return noOutput(); }
base::Status nullPlayer::ShowText(const std::string&, Duration) { return noOutput(); }

}  // namespace player
