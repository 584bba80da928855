#pragma once
// The broadcaster: turns the stored manifest into the day's timeline and runs it on every output,
// one player, one output loop and one volume loop per output. Outputs live in generations: a new
// generation starts only when the set of outputs changes; otherwise a rebuild just wakes the loops.
// Only the rebuild loop starts and ends generations (and StartStoredOutputs before it); a generation owns its loops'
// threads and joins them when it ends, so no output loop outlives the rebuild loop.
//
// Lock order: mu_ is never held across a player command, a wait or a call into another task's
// lock except the agent's status lock, which is never held while mu_ is taken.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/any_json.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "playout/records.h"

namespace player {
class Player;
}

namespace agent {

class Agent;
struct EmergencyEntry;

// Every delay of playback in one place; tests shorten them.
struct PlayoutPeriods {
  base::Duration watchTick = std::chrono::seconds(5);          // silence watch
  base::Duration silenceLimit = std::chrono::seconds(10);      // position stuck or unreadable
  base::Duration idleLimit = std::chrono::seconds(5);          // mpv idle before the slot's end
  base::Duration idleGrace = std::chrono::seconds(3);          // ... unless less than this remains
  int maxRestarts = 2;                                         // mpv restarts per play
  base::Duration closedLook = std::chrono::seconds(60);        // look again while closed
  base::Duration volumeTick = std::chrono::milliseconds(250);  // a failed volume is sent again
  base::Duration volumeLook = std::chrono::seconds(5);         // volume looked at with nothing due
  base::Duration emergencyPause = std::chrono::seconds(5);     // after a refused pool file
  base::Duration emergencyLead = std::chrono::seconds(1);      // a slot this close ends the pool
  base::Duration noSoundRetry = std::chrono::seconds(30);      // without a sound output, try again
  base::Duration uploadEvery = std::chrono::seconds(60);       // play-log upload period
  // Rebuilds follow one another at most this often: the initial fill stores a file every few
  // milliseconds, and each asks for one.
  base::Duration rebuildGap = std::chrono::seconds(2);
};

// A slot's end as the timeline in force plans it, with the plan's clock read at the same moment.
struct PlannedEnd {
  base::Time end;
  bool planned = false;  // the timeline has the slot; without it, end is the slot's own
  base::Time now;
};

// An output's next slot, with the plan's clock read at the same moment.
struct Upcoming {
  std::optional<playout::Slot> slot;
  base::Time now;
};

// The player of an output and its record.
struct OutputPlayer {
  std::shared_ptr<player::Player> player;
  playout::Output output;
  bool found = false;
};

// What a volume decision reads under the broadcaster's lock.
struct VolumeView {
  base::AnyJSON settings;
  playout::SlotRole role = playout::SlotRole::Unknown;
  bool ducked = false;                 // a "duck" overlay for the output covers the instant
  std::optional<base::Time> nextEdge;  // the first start or end of such an overlay after the instant
};

class Broadcaster {
 public:
  explicit Broadcaster(Agent& a);
  // Reads the outputs the last plan had, for Run to start their players with. A small read: the
  // agent does it before the stored manifest's large one holds the store.
  void LoadStoredOutputs();
  // Before Run, in its stead: starts the players of the outputs the last plan had, which wait
  // closed for the first plan; and ends them when Run is not to follow.
  void StartStoredOutputs(const base::Context& ctx);
  void StopOutputs() { stopOutputs(); }
  ~Broadcaster();
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  Agent& agent() { return a_; }
  PlayoutPeriods periods;  // set before run

  // The rebuild loop: rebuilds at start, on every poke and at 00:00:01 of the next local day;
  // stops every output before it returns on cancellation. Once ctx is cancelled, a rebuild starts
  // no output.
  base::Status Run(const base::Context& ctx);
  // Asks for a rebuild; never blocks.
  void Poke();

  // One rebuild on the agent's clock as it stands: reads and decodes the stored manifest and
  // stores the merged timeline. Returns the time it planned at.
  base::Time Build();
  // The plan's clock: the agent's clock as it stood when the timeline in force was laid out. A
  // correction of the agent's clock reaches the outputs with the rebuild that follows it, and the
  // timeline moved by as much: between the two, slots are still timed on the clock they were
  // planned on.
  base::Time Now();

  // Accessors for the loops and the request handlers; each takes mu_ briefly. Any thread.
  OutputPlayer Player(const std::string& output);
  std::vector<std::string> OutputsOfKind(playout::OutputKind kind);
  void SetRole(const std::string& output, playout::SlotRole role);
  void SetCurrent(const playout::Slot& slot);
  void ClearCurrent(const std::string& output);
  std::optional<playout::Slot> PlayingSlot(const std::string& output);
  // The output's slot on air; a rebuild after a clock correction moves it by the correction.
  void SetOnAir(const playout::Slot& slot);
  void ClearOnAir(const std::string& output);
  // The end of the timeline's slot with the same output, start and item as slot.
  PlannedEnd Planned(const playout::Slot& slot);
  // The same for the output's slot on air, or for slot when none is, read in one step with it.
  PlannedEnd OnAirEnd(const std::string& output, const playout::Slot& slot);
  // Whether the shop is open at t and until when; closed without a manifest.
  playout::OpenState OpenAt(const base::Time& t);
  // The output's slot with the earliest start among those ending after the plan's now.
  Upcoming Next(const std::string& output);
  // Skips the music or pool item on every sound output; returns how many were skipped.
  int SkipMusic();
  bool Skipped(const std::string& output);
  // Wakes every volume loop (a change of volume, mute or reset).
  void PokeVolume();
  VolumeView VolumeViewAt(const std::string& output, const base::Time& now);
  // The manifest's zone (UTC without one).
  const date::time_zone* Zone();

  // Test hooks: the timeline now in force, the signature of the running outputs, and whether
  // the output's volume loop waits with nothing pending (its last pass done).
  playout::Timeline Timeline();
  std::string OutputsSignature();
  bool VolumeIdle(const std::string& output);

 private:
  // One set of running outputs: cancelled, then its loops joined, when it is destroyed.
  struct Gen {
    base::Context ctx;
    std::vector<std::jthread> loops;
    explicit Gen(base::Context c) : ctx(std::move(c)) {}
    ~Gen() { ctx.Cancel(); }  // before the members: the loops end at their next wait
  };
  // Starts a new generation of outputs when the set of outputs changed, unless ctx ended.
  void syncOutputs(const base::Context& ctx);
  // mpv's start is most of the wait for the first sound: the outputs of the last plan (else of the
  // stored manifest) start their players while the first plan is made, and wait for it closed.
  void startPlayersEarly(const base::Context& ctx);
  // Keeps the outputs of a plan for the next start's startPlayersEarly.
  void storeOutputs(const std::vector<playout::Output>& outs);
  // Ends the current generation and waits until all its loops have finished.
  void stopOutputs();
  void startOutput(Gen& gen, const playout::Output& out);
  void indexSlots();  // needs mu_; after every change of tl_
  PlannedEnd plannedLocked(const playout::Slot& slot);
  base::Time nowLocked();

  Agent& a_;

  std::mutex mu_;
  // guarded by mu_:
  playout::Timeline tl_;
  // tl_'s slots of each output, by start (timeline order among equal starts): the output loops
  // look up their next slot several times a play, and a day of short tracks is thousands of slots.
  std::map<std::string, std::vector<const playout::Slot*>, std::less<>> byOutput_;
  std::vector<playout::Play> history_;  // the History of the input tl_ was built from
  bool haveManifest_ = false;
  base::AnyJSON settings_;
  std::vector<playout::Output> manifestOutputs_;
  std::vector<playout::Output> earlyOutputs_;  // guarded by mu_: read by LoadStoredOutputs
  std::string storedOutputs_;                  // guarded by mu_: the outputs' JSON as last read or stored
  playout::Config cfg_;
  const date::time_zone* loc_ = nullptr;
  std::map<std::string, std::shared_ptr<base::WakeQueue>> wakes_;
  std::map<std::string, std::shared_ptr<base::WakeQueue>> volWakes_;
  std::map<std::string, std::shared_ptr<player::Player>> players_;
  std::map<std::string, playout::Output> outs_;
  std::map<std::string, playout::SlotRole> role_;
  std::map<std::string, playout::Slot> onAir_;
  std::map<std::string, playout::Slot> current_;
  std::map<std::string, bool> skip_;
  std::string outputs_;
  // The clock offset tl_ was laid out with; written by the rebuild loop only, which reads it
  // without mu_.
  std::optional<base::Duration> builtOffset_;

  // Read and written by the rebuild loop only (and the destructor, after it ended).
  std::unique_ptr<Gen> gen_;
};

// The outputs a manifest runs: its own, or the one default sound output "audio-main".
std::vector<playout::Output> outputsOf(const std::vector<playout::Output>& manifestOutputs);
// The signature of a set of outputs: "id/kind/policy" of each, sorted, joined with ",".
std::string outputSignature(const std::vector<playout::Output>& outs);
// 00:00:01 of the calendar day after now's in loc.
base::Time nextRebuildAt(const base::Time& now, const date::time_zone* loc);

// Plugs the broadcaster's run and the play-log upload into the agent's activities.
void UsePlayout(Agent& a);

}  // namespace agent
