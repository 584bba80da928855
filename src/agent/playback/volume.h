#pragma once
// The volume decisions: mpv's volume is cubic, so a gain in dB scales it by 10^(dB/60).
#include <optional>
#include <string>

#include "base/any_json.h"
#include "playout/records.h"

namespace agent {

// volume × 10^(gainDB / 60), limited to 0..100, rounded to the nearest integer, halves away from 0.
int withGain(int volume, double gainDB);
// A number from the manifest's settings ("audio.volume"); def when missing or not a number.
double settingNumber(const base::AnyJSON& settings, const std::string& key, double def);
// v truncated toward zero into int range (NaN: 0).
int truncated(double v);
// A requested base volume truncated, then limited by "audio.volume_max" and "audio.volume_min"
// (the maximum wins when the two cross).
int clampVolume(const base::AnyJSON& settings, double requested);
// The output's volume before gains: the stored per-output volume (JSON number text) when it
// decodes, else "audio.volume"; truncated, then limited by "audio.volume_max" and
// "audio.volume_min" (the maximum wins when the two cross).
int baseVolume(const base::AnyJSON& settings, const std::optional<std::string>& stored);

// Everything the target volume of an output depends on.
struct VolumeInputs {
  playout::OutputKind kind = playout::OutputKind::Unknown;
  std::string soundPolicy;  // video sound policy
  bool muted = false;
  playout::SlotRole role = playout::SlotRole::Unknown;  // of what plays now
  bool ducked = false;
  int base = 0;
  double adGainDB = 0;
  double duckDB = -12;
};
int targetVolume(const VolumeInputs& in);

}  // namespace agent
