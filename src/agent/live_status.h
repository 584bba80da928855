#pragma once
// What the agent knows about itself while it runs: the corrected clock, and the live status that
// the heartbeat, the local control API and the tray report. Both are safe to use from any thread.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/store.h"
#include "base/clock.h"
#include "base/time.h"

namespace agent {

struct AudioDevice {
  std::string name;
  std::string description;
};

// What an output is doing, as the status reports it.
enum class PlayMode {
  None,       // nothing reported yet
  Schedule,   // a slot of the timeline plays
  Emergency,  // an item of the emergency pool plays
  Linked,     // silent while a linked slot runs
  Idle,       // open, nothing to play
  Closed,     // outside the opening hours, or no manifest
};
// The status's word for the mode; "" for None.
const char* PlayModeText(PlayMode m);

// The PC's clock corrected by the offset measured against the server.
class ServerClock {
 public:
  base::Time Now() const;
  // The PC's clock corrected by the given offset instead of the current one.
  base::Time NowWith(base::Duration offset) const;
  Clock Offset() const;
  void SetOffset(const Clock& c);
  // The PC clock that Now corrects (the real one unless set; tests move it).
  void SetClocks(base::Clocks clocks);

 private:
  mutable std::mutex mu_;
  base::Clocks clocks_;  // guarded by mu_
  Clock offset_;         // guarded by mu_
};

class LiveStatus {
 public:
  // version must outlive the status (it is the agent's setup).
  LiveStatus(const std::string& version, const ServerClock& clock);
  ~LiveStatus();

  void SetNowPlaying(const std::string& output, const std::string& item, PlayMode mode);
  PlayMode Mode(const std::string& output);
  void NoteSilence(const std::string& output);
  // Stores value under key; a null value deletes the key.
  void Set(const std::string& key, const nlohmann::json& value);
  void SetAudioDevices(std::vector<AudioDevice> devices);
  void SetDownloads(const std::map<std::string, int>& counters);
  void SetConnected(bool up);
  bool Connected();
  // Calls the hook given to OnMuteChange afterwards, outside the status lock.
  void SetMutedUntil(base::Time t);
  base::Time MutedUntil();
  bool Muted();
  // Called after every change of the mute's end (the volume loops wait for the end they knew).
  void OnMuteChange(std::function<void()> hook);
  void SetManifestOK(base::Time t);
  base::Time ManifestOK();
  base::Time StartedAt() const { return startedAt_; }
  // A fresh copy of the status, in the heartbeat's key order.
  nlohmann::ordered_json Snapshot();

 private:
  struct Fields;
  const std::string& version_;
  const ServerClock& clock_;
  const base::Time startedAt_;
  std::mutex mu_;
  std::unique_ptr<Fields> f_;           // guarded by mu_
  std::function<void()> onMuteChange_;  // set before the loops start
};

}  // namespace agent
