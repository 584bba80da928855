#pragma once
// The state of one Build call and the builders that share it. Internal to the engine; tests
// include it to check the builders one by one.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "playout/records.h"
#include "playout/rng.h"

namespace playout {

// The engine's limits, so that any input plans in bounded time and memory. A day has at most 25
// hours of opening time (90,000 s), so none of these cut a plan a shop could play.
//
// No music track shorter than a second is played: one of unknown length or shorter is left out
// of the rotation with a warning, and a slide is shown for at least a second.
constexpr int64_t kMinPlayMS = 1000;
// Slots per output and day, and per build over all outputs: a slide every 3.6 s for 25 hours.
constexpr size_t kMaxSlotsPerOutput = 25000;
constexpr size_t kMaxSlotsPerBuild = 50000;
// Outputs planned per build (in ID order); a PC drives a handful.
constexpr size_t kMaxOutputs = 64;
// Ad occurrences per build over all campaigns and outputs, beside the 200,000 per campaign of
// requestTimes.
constexpr size_t kMaxOccurrencesPerBuild = 100000;
constexpr size_t kMaxOccurrences = 200000;
// Warnings of one code per build; the rest are counted in one more warning.
constexpr size_t kMaxWarningsPerCode = 100;
// Texts of the input copied into slots and warnings are cut to this many bytes (at a character
// boundary), so that a plan's size follows its number of slots, whatever the manifest's texts.
constexpr size_t kMaxTextBytes = 256;

// text cut to at most kMaxTextBytes bytes, at a UTF-8 character boundary.
std::string cutText(std::string_view text);

// A music track or slide with the file chosen for one output.
struct Track {
  const Item* item = nullptr;
  const Rendition* rendition = nullptr;
  int64_t durMS = 0;

  // The slot that plays this track on output from start for lenMS.
  Slot slot(const std::string& output, SlotRole role, const base::Time& start, int64_t lenMS, bool truncated) const {
    Slot s;
    s.Start = start;
    s.DurationMS = lenMS;
    s.Output = cutText(output);
    s.Role = role;
    s.ItemID = cutText(item->ID);
    s.Title = cutText(item->Title);
    s.Lang = cutText(item->Lang);
    s.Profile = cutText(rendition->Profile);
    s.Asset = cutText(rendition->Asset);
    s.Truncated = truncated;
    return s;
  }
};

// One spot inside a request or block. Pointers refer into the build's Input.
struct AdPlay {
  const Item* item = nullptr;
  const Rendition* rendition = nullptr;  // null for a linked play
  int64_t durMS = 0;
  const Campaign* campaign = nullptr;
  int64_t linked = -1;  // display slot index for the play of a linked block
};

// One occurrence of one campaign on one output.
struct Request {
  Time at;
  bool hard = false;
  int64_t priority = 0;
  const Campaign* campaign = nullptr;
  std::vector<AdPlay> plays;
};

// Ads that play back to back.
struct Block {
  Time at;
  bool hard = false;
  bool linked = false;
  std::vector<AdPlay> plays;

  bool HasAdvertiser(std::string_view advertiser) const;
};

// A display video ad whose sound replaces the music on the audio outputs.
struct LinkedEvent {
  Time at;
  int64_t durMS = 0;
  int64_t displayIdx = 0;
  const Item* item = nullptr;
  const Campaign* campaign = nullptr;
};

// An output's blocks in the order they are placed: by planned instant, except that a soft block
// gives way to the next hard block when it would still be playing at that block's instant, and
// follows it instead.
class BlockQueue {
 public:
  explicit BlockQueue(std::vector<Block> blocks);  // sorted by planned instant

  // The block to place next, or null when every block is placed.
  const Block* next() const;
  // The first hard block not yet placed, or null.
  const Block* NextHard() const { return hard_ < hards_.size() ? &blocks_[hards_[hard_]] : nullptr; }
  // Before the next block is placed at cursor, lengthMS long: when it is soft and would still
  // play at the instant of the next hard block (one before close), that hard block goes first.
  // True when it did.
  bool GiveWay(const Time& cursor, int64_t lengthMS, const Time& close);
  // The next block is placed (or passed over).
  void pop();
  // The blocks never placed, by planned instant.
  std::vector<const Block*> Unplaced() const;

 private:
  void advance();

  std::vector<Block> blocks_;
  std::vector<uint8_t> placed_;
  std::vector<size_t> hards_;    // indexes of the hard blocks
  size_t first_ = 0;             // the first block not placed
  size_t hard_ = 0;              // the first entry of hards_ not placed
  std::optional<size_t> ahead_;  // a hard block let ahead of first_
};

class Rotation;

// Called by placeBlock with the index of each slot written and its play.
using SlotCallback = std::function<void(int64_t, const AdPlay&)>;

class Engine {
 public:
  // Sets up the day window; Ok() is false (and a "bad_config" warning written) when the opening
  // hours do not parse.
  explicit Engine(const Input& in);
  bool Ok() const { return ok_; }

  const Input& in;
  const date::time_zone* loc;
  Time mid;
  Time open;
  Time close;
  int64_t imageMS = 10000;
  Duration tolerance{0};  // SoftTolerance, bounded so that instant arithmetic cannot overflow
  Duration pause{0};      // Language.PauseBetween, bounded likewise
  Timeline tl;
  size_t occurrencesLeft = kMaxOccurrencesPerBuild;  // ad occurrences this build may still make
  size_t outputsLeft = 1;                            // outputs still to be built, which share the build's slots equally

  struct DaypartWindow {
    bool ok = false;  // both times parse and the boost has an effect
    Time from;
    Time to;
    const Daypart* part = nullptr;
  };
  std::vector<DaypartWindow> dayparts;  // in input order

  Pcg rng(std::string_view purpose) const;
  std::optional<Slot> kept(const Output& out) const;
  // Writes a kept slot and passes over the blocks before it; returns where the fill goes on and
  // how many of the blocks passed over were not linked.
  std::pair<Time, int64_t> PlaceKept(BlockQueue& blocks, Rotation& rot, Slot slot);

  std::vector<Request> AdRequests(const Output& out);
  std::vector<Block> BuildBlocks(const std::vector<Request>& requests) const;
  Time PlaceBlock(const Block& b, Time cursor, int64_t number, const SlotCallback* cb, const Output& out);
  // Length of plays laid back to back, with the pause between two plays of one campaign.
  int64_t PlaysLengthMS(const std::vector<AdPlay>& plays) const;

  void BuildAudio(const std::vector<LinkedEvent>& linked, const Output& out);
  std::pair<std::vector<LinkedEvent>, std::vector<Overlay>> BuildDisplay(const Output& out);
  double DaypartBoost(const Time& t, const std::vector<base::SharedText>& tags) const;

  // Adds a warning; beyond kMaxWarningsPerCode of one code they are only counted, and finish()
  // adds one warning per code that says how many were left out.
  void warn(const std::string& code, const Time& at, const std::string& output, std::string detail);
  void finish();

  // Appends a slot of the output being built; false (and nothing appended) once it is full.
  bool AddSlot(Slot s);
  // Whether the output being built can take no more slots: it holds its share of the build's
  // slots (at most kMaxSlotsPerOutput), or the build holds as many as it may. The first time per
  // output it is, a warning at `at` says so.
  bool full(const Time& at);
  // Starts counting the slots of out, which gets an equal share of the slots the build has left
  // among the outputsLeft outputs still to be built.
  void BeginOutput(const Output& out);

  // The music library in item ID order (stable) with its artists interned; made once per build
  // and shared by the rotations of every audio output.
  struct MusicIndex {
    std::vector<uint32_t> byID;   // indexes into in.Music
    std::vector<int32_t> artist;  // per in.Music index; -1 without an artist
    std::unordered_map<std::string_view, int32_t> artistID;
  };
  const MusicIndex& music();

 private:
  bool ok_ = false;
  std::optional<MusicIndex> music_;
  struct Dropped {
    size_t count = 0;
    Time first;
  };
  std::unordered_map<std::string, size_t> warned_;  // warnings written per code
  std::map<std::string, Dropped> dropped_;          // and left out, per code
  size_t outputSlots_ = 0;
  size_t outputCap_ = kMaxSlotsPerOutput;  // slots the output being built may hold
  const Output* current_ = nullptr;
  bool fullWarned_ = false;
};

// Lengths and periods from the input are bounded to 10,000 days, far beyond any day window, so
// that adding them to an instant cannot overflow.
int64_t clampMS(int64_t ms);
Duration clampDuration(Duration d);

bool active(const Campaign& c, const Time& open, const Time& close);
// The instants of a campaign's occurrences in the day window, rounded to whole seconds. An
// "every" interval too long for a 64-bit count of nanoseconds is handled exactly with wider
// arithmetic, so at most its first occurrence falls in the window. Instants outside the
// campaign's Starts and Ends are left out. At most limit instants are returned, and never more
// than kMaxOccurrences are made (more than one a second over the longest window, which no block
// could play). "from", "to" and fixed times before the opening of a shop that closes after
// midnight lie on the next date.
std::vector<Time> requestTimes(const Campaign& c, const Time& mid, const Time& open, const Time& close,
                               size_t limit = kMaxOccurrences);
// Reorders a block's plays so that plays of one category are spread apart; the plays of one
// campaign's occurrence stay together.
std::vector<AdPlay> separateCompetitors(const std::vector<AdPlay>& plays);
// Whether the pause is played before plays[i]: after a play of the same campaign.
bool pausedBefore(const std::vector<AdPlay>& plays, size_t i);
bool blockDue(const Block& b, const Time& cursor, int64_t nextFillMS, Duration tolerance, bool hasFill);

}  // namespace playout
