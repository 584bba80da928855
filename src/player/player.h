#pragma once
// The media player behind one output: mpv driven over its JSON IPC, or a silent stand-in when
// mpv is not installed.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace player {

using Duration = std::chrono::nanoseconds;

// One sound device as mpv lists it.
struct AudioDevice {
  std::string Name;         // "name": the device name mpv accepts
  std::string Description;  // "description": human-readable
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

struct PlayPosition {
  Duration position{0};
  bool playing = false;  // false when nothing is loaded
};

// Every operation may be called from any thread.
class Player {
 public:
  virtual ~Player() = default;
  // The audio devices mpv can play to.
  virtual base::Result<std::vector<AudioDevice>> AudioDevices() = 0;
  // Ends the player for good.
  virtual base::Status Close() = 0;
  // Loads the file, replacing what plays, starting offset into it.
  virtual base::Status Play(const std::string& path, Duration offset) = 0;
  // How far the current file has played.
  virtual base::Result<PlayPosition> Position() = 0;
  // True for a player that really produces sound or picture.
  virtual bool Real() = 0;
  // Kills the process; the next command starts a fresh one.
  virtual void Restart() = 0;
  // Writes the current video frame to the file.
  virtual base::Status Screenshot(const std::string& path) = 0;
  // Chooses the output device, kept for later restarts.
  virtual base::Status SetAudioDevice(const std::string& device) = 0;
  // Sets the volume (0–100), kept for later restarts.
  virtual base::Status SetVolume(int volume) = 0;
  // Shows text on the picture for d.
  virtual base::Status ShowText(const std::string& text, Duration d) = 0;
  // Stops playback; mpv stays running and idle.
  virtual base::Status Stop() = 0;
  // Why the last file loaded found no sound output to play to (no sound card, a device that
  // cannot be opened), in mpv's words; none while it plays or before anything was loaded.
  virtual std::optional<std::string> AudioFault() { return std::nullopt; }
  // f runs, on the player's own task, each time the media process ends without being asked to
  // (killed, crashed): what played stopped sounding then. f must not block; it replaces the
  // previous one, and an empty f removes it. A player without a process never calls it.
  virtual void OnExit(std::function<void()> f) { (void)f; }
};

// An error that mpv itself reported in a reply: "mpv: " + mpv's text. Transport failures (no
// reply, not responding, cannot start) are ordinary errors.
base::Error mpvError(const std::string& text);
// True when err is an mpvError or wraps one.
bool isMpvError(const base::Error& err);

// The player of one output: an mpv player when bin can be found (as a path, or by name on the
// search path), otherwise a nullPlayer after the warning "mpv not found: schedule runs without
// sound". video is true for outputs of kind "display".
std::shared_ptr<Player> newPlayer(const std::string& bin, const std::vector<std::string>& extraArgs,
                                  const std::string& dataDir, const std::string& outputID, bool video,
                                  std::shared_ptr<base::Logger> log);

// Waits d; true when the whole time passed, false when woken (wake may be null) or cancelled.
// A duration of zero or less returns true at once.
bool sleepFor(const base::Context& ctx, Duration d, base::WakeQueue* wake);

}  // namespace player
