#pragma once
// The two loops of one output: the output loop that plays the output's slots (and fills gaps
// from the emergency pool or with silence), and the volume loop that keeps the player's volume
// on target. Both run on their own task for one generation of outputs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/playback/broadcaster.h"
#include "protocol/types.h"

namespace agent {

// How one play ended. failed (the output fell silent or idle) is recorded as "interrupted".
// NoSound: mpv found no sound output to play the file to (recorded "no_output").
enum class PlayResult { Complete, Interrupted, Skipped, Missing, NoOutput, Failed, NoSound };
// The play event's "result" word.
const char* resultWord(PlayResult r);

class OutputLoop {
 public:
  OutputLoop(Broadcaster& b, std::shared_ptr<player::Player> p, std::shared_ptr<base::WakeQueue> wake,
             playout::Output out);
  // Plays the output's slots until ctx is cancelled; stops and closes the player on the way out.
  void Run(const base::Context& ctx);

  // Keeps the output busy or quiet until `until` (unset: no end); filling is the slot whose
  // time is filled, if any.
  void Fill(const base::Context& ctx, std::optional<base::Time> until, const std::optional<playout::Slot>& filling);
  // Plays one slot, found due at now on the plan's clock, and records it; true: look for the next
  // slot at once; false: fill the rest.
  bool PlaySlot(const base::Context& ctx, const playout::Slot& slot, const base::Time& now);
  // The planned end of a play and whether it may continue (planned); asked again after every
  // wake-up.
  using EndFn = std::function<PlannedEnd()>;
  // Waits for the end of a play started (planned) at startedAt and watches it for silence.
  PlayResult Watch(const base::Context& ctx, const base::Time& startedAt, const EndFn& end, const std::string& path);
  // Plays random cached pool items until `until`, a slot comes up or the filled slot goes away.
  void PlayEmergency(const base::Context& ctx, const std::vector<EmergencyEntry>& cached, const base::Time& until,
                     const std::optional<playout::Slot>& filling);
  // Chooses the output's sound device once, before the first slot.
  void ApplyAudioDevice();

 private:
  // Sleeps until t; true when t was reached, false when woken or cancelled.
  bool sleepUntil(const base::Context& ctx, const base::Time& t);
  // The asset is in the cache and its file can be read.
  bool cachedOnDisk(const std::string& asset);
  // Plays the file on the real player; from then on an exit of its process ends the play.
  base::Status playFile(const std::string& path, base::Duration offset);
  // True when mpv found no sound output for the file; says so once per reason, in the log and
  // the status ("no_sound.<output>").
  bool noSound();
  // A play's position moved: a reported lack of sound is over.
  void soundWorks();
  // The player's process ended by itself since the last playFile.
  bool playerEnded() const { return exits_->load() != exitsAtPlay_; }
  // Played time is measured on the steady clock from since: a clock correction during the play
  // neither adds to it nor takes from it.
  void record(protocol::PlayEvent& ev, std::chrono::steady_clock::time_point since, int64_t capMS, PlayResult r);

  Broadcaster& b_;
  Agent& a_;
  std::shared_ptr<player::Player> p_;
  std::shared_ptr<base::WakeQueue> wake_;
  const playout::Output out_;
  // Counts the exits of the player's process; shared with the player's exit hook.
  const std::shared_ptr<std::atomic<uint64_t>> exits_ = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t exitsAtPlay_ = 0;
  std::string noSound_;  // mpv's reason while the output has no sound output; empty otherwise
};

class VolumeLoop {
 public:
  VolumeLoop(Broadcaster& b, std::shared_ptr<player::Player> p, std::shared_ptr<base::WakeQueue> wake,
             playout::Output out);
  // Sends the target volume whenever it changes: at once on a poke, at an edge of a duck overlay
  // or the mute's end; a failed send is tried again after a tick.
  void Run(const base::Context& ctx);

 private:
  int targetVolume(const VolumeView& v, bool muted, const std::optional<std::string>& stored) const;

  Broadcaster& b_;
  std::shared_ptr<player::Player> p_;
  std::shared_ptr<base::WakeQueue> wake_;
  const playout::Output out_;
};

}  // namespace agent
