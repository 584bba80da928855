#pragma once
// The silent player of an output without mpv: playback commands succeed and do nothing, so the
// schedule, the play log and the status keep running.
#include "player/player.h"

namespace player {

class NullPlayer final : public Player {
 public:
  base::Result<std::vector<AudioDevice>> AudioDevices() override;
  base::Status Close() override { return base::Ok(); }
  base::Status Play(const std::string&, Duration) override { return base::Ok(); }
  base::Result<PlayPosition> Position() override { return PlayPosition{}; }
  bool Real() override { return false; }
  void Restart() override {}
  base::Status Screenshot(const std::string& path) override;
  base::Status SetAudioDevice(const std::string& device) override;
  base::Status SetVolume(int) override { return base::Ok(); }
  base::Status ShowText(const std::string& text, Duration d) override;
  base::Status Stop() override { return base::Ok(); }
};

}  // namespace player
