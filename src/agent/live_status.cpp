/*
 * Holds the corrected clock and a mutex-guarded record of what the agent reports about itself,
 * which Snapshot turns into one JSON object. ServerClock has its own mutex, and LiveStatus reads
 * the clock before it takes mu_, so the two locks are not nested. The mute hook is used without a
 * lock and therefore has to be set before other threads run.
 */
#include "agent/live_status.h"

#include <nlohmann/json.hpp>

namespace agent {

using nlohmann::json;
using nlohmann::ordered_json;

// None leaves the switch and shares the final empty string with a value outside the enum.
const char* PlayModeText(PlayMode m) {
  switch (m) {
    case PlayMode::None:
      break;
    case PlayMode::Schedule:
      return "schedule";
    case PlayMode::Emergency:
      return "emergency";
    case PlayMode::Linked:
      return "linked";
    case PlayMode::Idle:
      return "idle";
    case PlayMode::Closed:
      return "closed";
  }
  return "";
}

base::Time ServerClock::Now() const {
  std::lock_guard lk(mu_);
  return clocks_.Now().Add(offset_.offset);
}

// Lets a caller that has already read the offset use that same value, even if SetOffset runs in
// between.
base::Time ServerClock::NowWith(base::Duration offset) const {
  std::lock_guard lk(mu_);
  return clocks_.Now().Add(offset);
}

Clock ServerClock::Offset() const {
  std::lock_guard lk(mu_);
  return offset_;
}

void ServerClock::SetOffset(const Clock& c) {
  std::lock_guard lk(mu_);
  offset_ = c;
}

void ServerClock::SetClocks(base::Clocks clocks) {
  std::lock_guard lk(mu_);
  clocks_ = std::move(clocks);
}

struct LiveStatus::Fields {
  std::map<std::string, json> status;
  std::map<std::string, std::string> playing;
  std::map<std::string, PlayMode> modes;
  std::map<std::string, int> silences;
  std::vector<AudioDevice> devices;
  std::map<std::string, int> downloads;
  bool connected = false;
  base::Time mutedUntil;
  base::Time manifestOK;
};

LiveStatus::LiveStatus(const std::string& version, const ServerClock& clock)
    : version_(version), clock_(clock), startedAt_(base::Now()), f_(std::make_unique<Fields>()) {}

// Defined here because unique_ptr needs the complete Fields type to destroy it.
LiveStatus::~LiveStatus() = default;

// Item and mode change under one lock, so a snapshot cannot pair a new item with the old mode.
void LiveStatus::SetNowPlaying(const std::string& output, const std::string& item, PlayMode m) {
  std::lock_guard lk(mu_);
  f_->playing[output] = item;
  f_->modes[output] = m;
}

PlayMode LiveStatus::Mode(const std::string& output) {
  std::lock_guard lk(mu_);
  // Uses find, since operator[] would add an entry that Snapshot then reports.
  auto it = f_->modes.find(output);
  return it == f_->modes.end() ? PlayMode::None : it->second;
}

void LiveStatus::NoteSilence(const std::string& output) {
  auto t = clock_.Now().UTC();
  std::lock_guard lk(mu_);
  // A new output's count starts at 0, so its first silence gives 1. The time below is one value
  // shared by the outputs.
  f_->silences[output] += 1;
  f_->status["last_silence_at"] = base::FormatRFC3339(t);
}

void LiveStatus::Set(const std::string& key, const json& value) {
  std::lock_guard lk(mu_);
  if (value.is_null()) {
    f_->status.erase(key);
  } else {
    f_->status[key] = value;
  }
}

void LiveStatus::SetAudioDevices(std::vector<AudioDevice> devices) {
  std::lock_guard lk(mu_);
  f_->devices = std::move(devices);
}

void LiveStatus::SetDownloads(const std::map<std::string, int>& counters) {
  std::lock_guard lk(mu_);
  f_->downloads = counters;
}

void LiveStatus::SetConnected(bool up) {
  std::lock_guard lk(mu_);
  f_->connected = up;
}

bool LiveStatus::Connected() {
  std::lock_guard lk(mu_);
  return f_->connected;
}

void LiveStatus::SetMutedUntil(base::Time t) {
  {
    std::lock_guard lk(mu_);
    f_->mutedUntil = t;
  }
  // Called after the lock is released: a hook that calls MutedUntil or Muted would otherwise lock
  // mu_ twice.
  if (onMuteChange_) onMuteChange_();
}

base::Time LiveStatus::MutedUntil() {
  std::lock_guard lk(mu_);
  return f_->mutedUntil;
}

bool LiveStatus::Muted() {
  auto now = clock_.Now();
  std::lock_guard lk(mu_);
  // The end is exclusive: a mute until 12:00:00 is already off at 12:00:00.
  return now < f_->mutedUntil;
}

void LiveStatus::OnMuteChange(std::function<void()> hook) { onMuteChange_ = std::move(hook); }

void LiveStatus::SetManifestOK(base::Time t) {
  std::lock_guard lk(mu_);
  f_->manifestOK = t;
}

base::Time LiveStatus::ManifestOK() {
  std::lock_guard lk(mu_);
  return f_->manifestOK;
}

ordered_json LiveStatus::Snapshot() {
  auto clock = clock_.Offset();
  std::lock_guard lk(mu_);
  ordered_json s = ordered_json::object();
  s["agent_version"] = version_;
  s["now_playing"] = ordered_json::object();
  for (auto& [k, v] : f_->playing) s["now_playing"][k] = v;
  s["mode"] = ordered_json::object();
  for (auto& [k, v] : f_->modes) s["mode"][k] = PlayModeText(v);
  s["silence_events"] = ordered_json::object();
  for (auto& [k, v] : f_->silences) s["silence_events"][k] = v;
  s["downloads"] = ordered_json::object();
  for (auto& [k, v] : f_->downloads) s["downloads"][k] = v;
  s["audio_devices"] = ordered_json::array();
  for (auto& d : f_->devices) s["audio_devices"].push_back({{"name", d.name}, {"description", d.description}});
  // Skew is the offset with its sign turned: a PC running 300 ms fast has an offset of -300 ms and
  // reports 300.
  s["clock_skew_ms"] = -std::chrono::duration_cast<std::chrono::milliseconds>(clock.offset).count();
  s["clock_corrected"] = !clock.measuredAt.IsZero();
  // Comes last, so a key given to Set replaces a built-in one of the same name. The trip through
  // text converts json to ordered_json.
  for (auto& [k, v] : f_->status) s[k] = ordered_json::parse(v.dump());
  return s;
}

}  // namespace agent
