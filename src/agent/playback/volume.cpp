#include "agent/playback/volume.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/playback/output_loop.h"
#include "base/json.h"
#include "player/player.h"
#include "state/state.h"

namespace agent {

int withGain(int volume, double gainDB) {
  double v = volume * std::pow(10.0, gainDB / 60.0);
  v = std::clamp(v, 0.0, 100.0);
  return static_cast<int>(std::round(v));  // std::round takes halves away from zero
}

double settingNumber(const base::AnyJSON& settings, const std::string& key, double def) {
  const auto& s = settings.Value();
  if (!s.is_object()) return def;
  auto it = s.find(key);
  if (it == s.end() || !it->is_number()) return def;
  return it->get<double>();
}

int truncated(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(std::trunc(v), -1e9, 1e9));
}

int clampVolume(const base::AnyJSON& settings, double requested) {
  int low = truncated(settingNumber(settings, "audio.volume_min", 0));
  int high = truncated(settingNumber(settings, "audio.volume_max", 100));
  return std::max(std::min(truncated(requested), high), std::min(low, high));
}

int baseVolume(const base::AnyJSON& settings, const std::optional<std::string>& stored) {
  double v = settingNumber(settings, "audio.volume", 60);
  if (stored) {
    auto j = base::json::Parse(*stored);
    if (j && j->is_number()) v = j->get<double>();
  }
  return clampVolume(settings, v);
}

int targetVolume(const VolumeInputs& in) {
  bool silentScreen = in.kind != playout::OutputKind::Audio && (in.soundPolicy.empty() || in.soundPolicy == "mute");
  if (silentScreen || in.muted) return 0;
  double ad = in.role == playout::SlotRole::Ad ? in.adGainDB : 0;
  return withGain(in.base, in.ducked ? in.duckDB + ad : ad);
}

VolumeLoop::VolumeLoop(Broadcaster& b, std::shared_ptr<player::Player> p, std::shared_ptr<base::WakeQueue> wake,
                       playout::Output out)
    : b_(b), p_(std::move(p)), wake_(std::move(wake)), out_(std::move(out)) {}

int VolumeLoop::targetVolume(const VolumeView& v, bool muted, const std::optional<std::string>& stored) const {
  VolumeInputs in{.kind = out_.Kind,
                  .soundPolicy = out_.VideoSoundPolicy,
                  .muted = muted,
                  .role = v.role,
                  .ducked = v.ducked,
                  .base = baseVolume(v.settings, stored),
                  .adGainDB = settingNumber(v.settings, "audio.ad_gain_db", 0),
                  .duckDB = settingNumber(v.settings, "audio.duck_db", -12)};
  return agent::targetVolume(in);
}

void VolumeLoop::Run(const base::Context& ctx) {
  Agent& a = b_.agent();
  const PlayoutPeriods& per = b_.periods;
  int last = -1;
  // Every writer of the stored volume pokes this loop, so the store is read at the start and
  // after a poke only. A failed read keeps the value known before and is tried again next time.
  std::optional<std::string> stored;
  bool reread = true;
  for (;;) {
    if (reread) {
      if (auto got = a.State()->Get("volume." + out_.ID)) {
        stored = std::move(*got);
        reread = false;
      }
    }
    const base::Time now = b_.Now();  // the overlays' clock
    const VolumeView v = b_.VolumeViewAt(out_.ID, now);
    const base::Time mutedUntil = a.Status().MutedUntil();
    const int target = targetVolume(v, now < mutedUntil, stored);
    if (target != last && p_->SetVolume(target)) last = target;
    // Between pokes (stored volume, mute, role, rebuild) the target changes only at an edge of a
    // duck overlay or at the mute's end, so the loop sleeps until the first of them rather than
    // waking every tick: those wake-ups were most of the agent's CPU while playing. A failed
    // send is tried again after a tick; volumeLook bounds the wait for anything unforeseen.
    base::Duration wait = target == last ? per.volumeLook : per.volumeTick;
    std::optional<base::Time> due = v.nextEdge;
    if (now < mutedUntil && (!due || mutedUntil < *due)) due = mutedUntil;
    if (due) wait = std::min(wait, *due - now);
    switch (base::WaitFor(ctx, wake_.get(), wait)) {
      case base::WaitResult::Cancelled:
        return;
      case base::WaitResult::Woken:
        reread = true;
        break;
      case base::WaitResult::Deadline:
        break;
    }
  }
}

void OutputLoop::ApplyAudioDevice() {
  if (out_.Kind != playout::OutputKind::Audio || !p_->Real()) return;
  auto devices = p_->AudioDevices();
  if (!devices) {
    a_.Log()->Warn("list audio devices", {{"output", out_.ID}, {"err", devices.error()}});
    return;
  }
  std::vector<AudioDevice> list;
  for (const auto& d : *devices) list.push_back(AudioDevice{d.Name, d.Description});
  a_.Status().SetAudioDevices(list);
  std::string chosen;
  if (auto got = a_.State()->Get("audio_device." + out_.ID); got && got->has_value()) chosen = **got;
  const std::string missingKey = "audio_device_missing." + out_.ID;
  a_.Status().Set(missingKey, nullptr);
  if (chosen.empty() || chosen == "auto") return;
  bool present = std::any_of(devices->begin(), devices->end(), [&](const auto& d) { return d.Name == chosen; });
  if (present) {
    if (auto st = p_->SetAudioDevice(chosen); !st) {
      a_.Log()->Warn("set audio device", {{"output", out_.ID}, {"device", chosen}, {"err", st.error()}});
    }
    return;
  }
  a_.Log()->Warn("chosen audio device is gone: using the default", {{"output", out_.ID}, {"device", chosen}});
  a_.Status().Set(missingKey, chosen);
}

}  // namespace agent
