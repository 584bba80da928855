#pragma once
// The state of one Build call and the builders that share it. Internal to the engine; tests
// include it to check the builders one by one.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "playout/records.h"
#include "playout/rng.h"

namespace playout {

// A music track or slide with the file chosen for one output.
struct Track {
  const Item* item = nullptr;
  const Rendition* rendition = nullptr;
  int64_t durMS = 0;

  // The slot that plays this track on output from start for lenMS.
  Slot slot(const std::string& output, const char* role, const base::Time& start, int64_t lenMS, bool truncated) const {
    Slot s;
    s.Start = start;
    s.DurationMS = lenMS;
    s.Output = output;
    s.Role = role;
    s.ItemID = item->ID;
    s.Title = item->Title;
    s.Lang = item->Lang;
    s.Profile = rendition->Profile;
    s.Asset = rendition->Asset;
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

  bool hasAdvertiser(std::string_view advertiser) const;
};

// A display video ad whose sound replaces the music on the audio outputs.
struct LinkedEvent {
  Time at;
  int64_t durMS = 0;
  int64_t displayIdx = 0;
  const Item* item = nullptr;
  const Campaign* campaign = nullptr;
};

class Rotation;

// Called by placeBlock with the index of each slot written and its play.
using SlotCallback = std::function<void(int64_t, const AdPlay&)>;

class Engine {
 public:
  // Sets up the day window; ok() is false (and a "bad_config" warning written) when the opening
  // hours do not parse.
  explicit Engine(const Input& in);
  bool ok() const { return ok_; }

  const Input& in;
  const date::time_zone* loc;
  Time mid;
  Time open;
  Time close;
  int64_t imageMS = 10000;
  Duration tolerance{0};  // SoftTolerance, bounded so that instant arithmetic cannot overflow
  Duration pause{0};      // Language.PauseBetween, bounded likewise
  Timeline tl;

  struct DaypartWindow {
    bool ok = false;  // both times parse and the boost has an effect
    Time from;
    Time to;
    const Daypart* part = nullptr;
  };
  std::vector<DaypartWindow> dayparts;  // in input order

  Pcg rng(std::string_view purpose) const;
  std::optional<Slot> kept(const Output& out) const;
  // Writes a kept slot; returns where the fill goes on and how many blocks were passed over.
  std::pair<Time, size_t> placeKept(const std::vector<Block>& blocks, Rotation& rot, Slot slot);

  std::vector<Request> adRequests(const Output& out);
  std::vector<Block> buildBlocks(const std::vector<Request>& requests) const;
  Time placeBlock(const Block& b, Time cursor, int64_t number, const SlotCallback* cb, const Output& out);
  // Length of plays laid back to back with one pause between each two.
  int64_t playsLengthMS(const std::vector<AdPlay>& plays) const;

  void buildAudio(const std::vector<LinkedEvent>& linked, const Output& out);
  std::pair<std::vector<LinkedEvent>, std::vector<Overlay>> buildDisplay(const Output& out);
  double daypartBoost(const Time& t, const std::vector<std::string>& tags) const;

  void warn(std::string code, const Time& at, const std::string& output, std::string detail);

  // The music library in item ID order (stable) with its artists interned; made once per build
  // and shared by the rotations of every audio output.
  struct MusicIndex {
    std::vector<uint32_t> byID;  // indexes into in.Music
    std::vector<int32_t> artist;  // per in.Music index; -1 without an artist
    std::unordered_map<std::string_view, int32_t> artistID;
  };
  const MusicIndex& music();

 private:
  bool ok_ = false;
  std::optional<MusicIndex> music_;
};

// Lengths and periods from the input are bounded to 10,000 days, far beyond any day window, so
// that adding them to an instant cannot overflow.
int64_t clampMS(int64_t ms);
Duration clampDuration(Duration d);

bool active(const Campaign& c, const Time& open, const Time& close);
// The instants of a campaign's occurrences in the day window, rounded to whole seconds. An
// "every" interval too long for a 64-bit count of nanoseconds is handled exactly with wider
// arithmetic, so at most its first occurrence falls in the window. At most 200,000 instants are
// made per campaign: more than one a second over the longest window, which no block could play.
std::vector<Time> requestTimes(const Campaign& c, const Time& mid, const Time& open, const Time& close);
std::vector<AdPlay> separateCompetitors(const std::vector<AdPlay>& plays);
bool blockDue(const Block& b, const Time& cursor, int64_t nextFillMS, Duration tolerance, bool hasFill);

}  // namespace playout
