/*
 * Maps each typed read or write to text under a fixed key of the state store: plain strings go in
 * unchanged, structured values as JSON, and times as RFC 3339. Reads pass through text, which
 * turns a missing key into an empty string, and the decoders answer undecodable text with nullopt
 * or an empty list, while a failed read stays an error. Methods that touch several keys do so in
 * separate calls, so their order decides what a reader finds after a failure halfway.
 */
#include "agent/store.h"

#include <cmath>
#include <span>

#include "base/json.h"
#include "state/state.h"

namespace agent {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// The prefixes end in a dot, so output "hall" under "volume." gives "volume.hall".
std::string key(std::string_view prefix, std::string_view output) {
  std::string k(prefix);
  k += output;
  return k;
}

}  // namespace

// A missing key and a stored empty string look the same to callers. The key is added to a read
// error, since the callers pass it on as it is.
base::Result<std::string> Store::text(std::string_view k) const {
  auto v = db_->Get(k);
  if (!v) return v.error().Wrap("read " + std::string(k));
  return v->value_or("");
}

base::Result<std::string> Store::DeviceToken() const { return text(kDeviceToken); }
base::Result<std::string> Store::PlayerID() const { return text(kPlayerID); }

base::Status Store::SetIdentity(std::string_view token, std::string_view playerID,
                                const std::optional<std::vector<std::string>>& endpoints) const {
  // An absent list is written as null and an empty one as [], so the URLs of an earlier pairing
  // are overwritten either way.
  base::json::Json urls = nullptr;
  if (endpoints) urls = *endpoints;
  if (auto st = db_->Set(kPlayerID, playerID); !st) return st;
  if (auto st = db_->Set(kEndpoints, urls.dump()); !st) return st;
  return db_->Set(kDeviceToken, token);
}

// The token is the first key deleted, so a failure further on already leaves the player unpaired.
// The endpoints are not among these keys and stay until SetIdentity or SetEndpoints replaces them.
base::Status Store::ForgetIdentity() const { return db_->DeleteKeys(std::span<const std::string_view>(kIdentityKeys)); }

base::Result<std::string> Store::Manifest() const { return text(kManifest); }
base::Result<std::string> Store::ManifestETag() const { return text(kManifestETag); }

base::Status Store::SetManifest(std::string_view body, std::string_view etag) const {
  // The body goes first: if the second write fails, a new body sits beside an old tag. The other
  // order could pair a new tag with an old body, and a conditional fetch would then report that
  // old body as current.
  if (auto st = db_->Set(kManifest, body); !st) return st;
  return db_->Set(kManifestETag, etag);
}

base::Status Store::DeleteManifestETag() const { return db_->Delete(kManifestETag); }

base::Result<std::string> Store::EndpointsJSON() const { return text(kEndpoints); }

base::Status Store::SetEndpoints(const std::vector<std::string>& urls) const {
  return db_->Set(kEndpoints, base::json::Json(urls).dump());
}

base::Result<std::string> Store::OutputsJSON() const { return text(kOutputs); }

base::Status Store::SetOutputsJSON(std::string_view outputs) const { return db_->Set(kOutputs, outputs); }

base::Result<std::optional<Clock>> Store::ClockOffset() const {
  auto v = text(kClockOffset);
  if (!v) return v.error();
  auto j = base::json::Parse(*v);
  if (!j || !j->is_object()) return std::nullopt;
  int64_t offsetMS = 0;
  base::Time measured;
  // Both fields are required, because an offset without its measuring time could not be checked
  // for age.
  if (!base::json::Read(*j, "offset_ms", offsetMS) || !base::json::Read(*j, "measured_at", measured)) {
    return std::nullopt;
  }
  return Clock{milliseconds(offsetMS), measured};
}

base::Status Store::SetClockOffset(const Clock& c) const {
  // The cast drops the part below a millisecond, toward zero: 1.9 ms is stored as 1 and -1.9 ms as
  // -1.
  base::json::OJson stored = {{"offset_ms", duration_cast<milliseconds>(c.offset).count()},
                              {"measured_at", base::FormatRFC3339Nano(c.measuredAt)}};
  return db_->Set(kClockOffset, stored.dump());
}

base::Result<std::vector<EmergencyEntry>> Store::Emergency() const {
  auto v = text(kEmergency);
  if (!v) return v.error();
  auto j = base::json::Parse(*v);
  if (!j || !j->is_array()) return std::vector<EmergencyEntry>{};
  std::vector<EmergencyEntry> out;
  for (const auto& e : *j) {
    EmergencyEntry entry;
    // One bad entry discards the whole pool, including the entries already read.
    if (!e.is_object()) return std::vector<EmergencyEntry>{};
    if (auto s = base::json::Read(e, "item_id", entry.ItemID); !s) return std::vector<EmergencyEntry>{};
    if (auto s = base::json::Read(e, "title", entry.Title); !s) return std::vector<EmergencyEntry>{};
    if (auto s = base::json::Read(e, "asset", entry.Asset); !s) return std::vector<EmergencyEntry>{};
    if (auto s = base::json::Read(e, "duration_ms", entry.DurationMS); !s) return std::vector<EmergencyEntry>{};
    out.push_back(std::move(entry));
  }
  return out;
}

base::Status Store::SetEmergency(const std::vector<EmergencyEntry>& entries) const {
  base::json::OJson list = base::json::OJson::array();
  for (const auto& e : entries) {
    base::json::OJson o;
    o["item_id"] = e.ItemID;
    if (!e.Title.empty()) o["title"] = e.Title;
    o["asset"] = e.Asset;
    o["duration_ms"] = e.DurationMS;
    list.push_back(std::move(o));
  }
  return db_->Set(kEmergency, list.dump());
}

base::Result<std::optional<base::Time>> Store::GCAt() const {
  auto v = text(kGCAt);
  if (!v) return v.error();
  auto t = base::ParseRFC3339(*v);
  if (!t) return std::nullopt;
  return *t;
}

base::Status Store::SetGCAt(base::Time t) const { return db_->Set(kGCAt, base::FormatRFC3339Nano(t)); }

base::Result<std::optional<int>> Store::Volume(std::string_view output) const {
  auto v = text(key(kVolumePrefix, output));
  if (!v) return v.error();
  auto j = base::json::Parse(*v);
  if (!j || !j->is_number()) return std::nullopt;
  double d = j->get<double>();
  // The range is checked before the conversion so that the result fits an int. Halves round away
  // from zero: 62.5 gives 63.
  if (!std::isfinite(d) || std::fabs(d) > 1e9) return std::nullopt;  // not an int
  return static_cast<int>(std::lround(d));
}

base::Status Store::SetVolume(std::string_view output, int volume) const {
  // The bare decimal text is also a valid JSON number, which is what Volume parses. No volume
  // limits are applied here.
  return db_->Set(key(kVolumePrefix, output), std::to_string(volume));
}

base::Result<std::string> Store::AudioDevice(std::string_view output) const {
  return text(key(kAudioDevicePrefix, output));
}

base::Status Store::SetAudioDevice(std::string_view output, std::string_view device) const {
  return db_->Set(key(kAudioDevicePrefix, output), device);
}

base::Status Store::ForgetOutputSettings() const {
  // Both deletions run before either result is looked at, so a failure on the volumes does not
  // keep the devices. If both fail, only the volumes' error is returned.
  auto volumes = db_->DeletePrefix(kVolumePrefix);
  auto devices = db_->DeletePrefix(kAudioDevicePrefix);
  if (!volumes) return volumes;
  return devices;
}

}  // namespace agent
