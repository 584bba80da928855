#pragma once
// mpvPlayer: one mpv process per output, started lazily, driven over its JSON IPC, restarted
// when it died and asked to quit by Close.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "player/player.h"

namespace platform {
class Process;
}

namespace player {

class IpcConn;

// The delays and limits of the mpv player in one place, so tests can shorten them.
struct MpvTiming {
  Duration request = std::chrono::seconds(5);          // every command but the screenshot
  Duration screenshot = std::chrono::seconds(15);      // screenshot-to-file
  int dialAttempts = 250;                              // connecting to a freshly started mpv
  Duration dialPause = std::chrono::milliseconds(20);  // short: the first sound waits for it
  Duration stopWait = std::chrono::seconds(3);         // Restart and Close wait this long for the exit
};

class MpvPlayer final : public Player {
 public:
  MpvPlayer(std::string bin, std::vector<std::string> args, std::string ipcPath, std::string outputID,
            std::shared_ptr<base::Logger> log, MpvTiming timing);
  // Closes the player, so its mpv ends with it.
  ~MpvPlayer() override;
  MpvPlayer(const MpvPlayer&) = delete;
  MpvPlayer& operator=(const MpvPlayer&) = delete;

  base::Result<std::vector<AudioDevice>> AudioDevices() override;
  base::Status Close() override;
  base::Status Play(const std::string& path, Duration offset) override;
  base::Result<PlayPosition> Position() override;
  bool Real() override { return true; }
  void Restart() override;
  base::Status Screenshot(const std::string& path) override;
  base::Status SetAudioDevice(const std::string& device) override;
  base::Status SetVolume(int volume) override;
  base::Status ShowText(const std::string& text, Duration d) override;
  base::Status Stop() override;
  void OnExit(std::function<void()> f) override;

  // The fixed command line (without the stored volume and device) and the IPC path.
  const std::vector<std::string>& args() const { return args_; }
  const std::string& IPCPath() const { return ipcPath_; }

  std::optional<std::string> AudioFault() override;

  struct PendingMap;
  struct AudioState;
  struct ExitHook;
  struct instance;

 private:
  using Arg = std::variant<std::string, int64_t>;

  // One command: at most two attempts, the second on a fresh mpv after a broken write or an exit.
  base::Result<std::string> request(Duration timeout, const std::vector<Arg>& command);
  // The running mpv, started first when there is none or it has exited. Any thread; never
  // called with mu_ held (starting and dialling happen outside it).
  base::Result<std::shared_ptr<instance>> running();
  // Starts mpv with argv and connects to it; no lock held.
  base::Result<std::shared_ptr<instance>> start(const std::vector<std::string>& argv);

  const std::string bin_;
  const std::vector<std::string> args_;
  const std::string ipcPath_;
  const std::string outputID_;
  const std::shared_ptr<base::Logger> log_;
  const MpvTiming timing_;

  // Held only for short bookkeeping: no wait for mpv happens under it. An instance is dropped
  // only after mu_ is released, as dropping it joins its tasks.
  std::mutex mu_;                      // taken before pending_'s lock, never after it
  std::condition_variable startDone_;  // a start ended (starting_ went false)
  // guarded by mu_:
  std::shared_ptr<instance> inst_;
  bool starting_ = false;  // one thread is starting mpv outside mu_; others wait for it
  int64_t nextID_ = 0;
  bool closed_ = false;
  int volume_ = -1;
  std::string device_;

  // Shared with the reader tasks, which may outlive a connection's place in the player.
  const std::shared_ptr<PendingMap> pending_;
  const std::shared_ptr<AudioState> audio_;  // shared with the reader tasks
  // Shared with the reapers: told when an mpv ends that the player did not end itself.
  const std::shared_ptr<ExitHook> exitHook_;
};

// Builds the command line and the IPC path of an output; starts nothing.
std::shared_ptr<MpvPlayer> newMPV(const std::string& bin, const std::vector<std::string>& extraArgs,
                                  const std::string& dataDir, const std::string& outputID, bool video,
                                  std::shared_ptr<base::Logger> log, MpvTiming timing = {});

}  // namespace player
