/*
 * Fails the calls that would need a running mpv with one common error, while the playback
 * commands, defined inline in the header, succeed without effect.
 */
#include "player/null_player.h"

namespace player {

namespace {
base::Error noOutput() { return base::Error("no output: mpv is not installed"); }
}  // namespace

base::Result<std::vector<AudioDevice>> NullPlayer::AudioDevices() { return noOutput(); }
base::Status NullPlayer::Screenshot(const std::string&) { return noOutput(); }
base::Status NullPlayer::SetAudioDevice(const std::string&) { return noOutput(); }
base::Status NullPlayer::ShowText(const std::string&, Duration) { return noOutput(); }

}  // namespace player
