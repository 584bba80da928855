#pragma once
// The agent's view of the state store: one typed accessor per well-known key, so that a key's
// name and the encoding of its value live here and nowhere else. A read error is an error, never
// "missing": a busy database must not look like a player that was never paired.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace state {
class State;
}

namespace agent {

// The server clock offset: server time minus local time.
struct Clock {
  base::Duration offset{0};
  base::Time measuredAt;  // zero when never measured
};

// One entry of the stored emergency pool.
struct EmergencyEntry {
  std::string ItemID;
  std::string Title;
  std::string Asset;
  int64_t DurationMS = 0;
  friend bool operator==(const EmergencyEntry&, const EmergencyEntry&) = default;
};

class Store {
 public:
  explicit Store(state::State& db) : db_(&db) {}
  state::State& DB() const { return *db_; }

  // The identity. DeviceToken is "" when the player is not paired.
  base::Result<std::string> DeviceToken() const;
  base::Result<std::string> PlayerID() const;
  // Stores a new identity; the token goes last, so a half-stored identity still counts as
  // unpaired. Endpoints absent from the pairing answer are stored as null.
  base::Status SetIdentity(std::string_view token, std::string_view playerID,
                           const std::optional<std::vector<std::string>>& endpoints) const;
  // Deletes the entries that belong to one pairing, in order, stopping at the first failure.
  base::Status ForgetIdentity() const;

  // The manifest body and its entity tag exactly as received; "" when none.
  base::Result<std::string> Manifest() const;
  base::Result<std::string> ManifestETag() const;
  base::Status SetManifest(std::string_view body, std::string_view etag) const;
  base::Status DeleteManifestETag() const;

  // The command channel's URLs as stored (a JSON list, or null); "" when none.
  base::Result<std::string> EndpointsJSON() const;
  base::Status SetEndpoints(const std::vector<std::string>& urls) const;

  // The outputs of the manifest the last plan was built from, as JSON, so that a start can bring up
  // its players before it has decoded a large manifest; "" when none.
  base::Result<std::string> OutputsJSON() const;
  base::Status SetOutputsJSON(std::string_view outputs) const;

  // The measured clock offset; nullopt when none is stored or it does not decode.
  base::Result<std::optional<Clock>> ClockOffset() const;
  base::Status SetClockOffset(const Clock& c) const;

  // The emergency pool; empty when none is stored or it does not decode.
  base::Result<std::vector<EmergencyEntry>> Emergency() const;
  base::Status SetEmergency(const std::vector<EmergencyEntry>& entries) const;

  // The time of the last cache collection (PC clock); nullopt when never or unreadable.
  base::Result<std::optional<base::Time>> GCAt() const;
  base::Status SetGCAt(base::Time t) const;

  // An output's base volume; nullopt when none is stored or it does not decode.
  base::Result<std::optional<int>> Volume(std::string_view output) const;
  base::Status SetVolume(std::string_view output, int volume) const;
  // An output's chosen audio device ("auto" or "" for the default); "" when none.
  base::Result<std::string> AudioDevice(std::string_view output) const;
  base::Status SetAudioDevice(std::string_view output, std::string_view device) const;
  // Forgets every output's volume and audio device.
  base::Status ForgetOutputSettings() const;

  // The keys, for the few callers that work on the store directly (reset, tests).
  static constexpr std::string_view kDeviceToken = "device_token";
  static constexpr std::string_view kPlayerID = "player_id";
  static constexpr std::string_view kManifest = "manifest";
  static constexpr std::string_view kManifestETag = "manifest_etag";
  // The stored manifest decoded and written as bytes, read at a start instead of the text.
  static constexpr std::string_view kManifestPacked = "manifest_packed";
  static constexpr std::string_view kEndpoints = "endpoints";
  static constexpr std::string_view kClockOffset = "clock_offset";
  static constexpr std::string_view kEmergency = "emergency";
  static constexpr std::string_view kOutputs = "outputs";
  static constexpr std::string_view kGCAt = "gc_at";
  static constexpr std::string_view kVolumePrefix = "volume.";
  static constexpr std::string_view kAudioDevicePrefix = "audio_device.";
  // Deleted, in this order, when the token is refused.
  static constexpr std::string_view kIdentityKeys[7] = {kDeviceToken,  kPlayerID,  kManifestPacked, kManifest,
                                                        kManifestETag, kEmergency, kOutputs};

 private:
  base::Result<std::string> text(std::string_view key) const;  // "" when missing
  state::State* db_;
};

}  // namespace agent
