/*
 * Plans a day: Build sets up an Engine with the opening hours, runs the display outputs and then
 * the audio outputs, and returns the timeline they filled. The outputs share one slot list, which
 * grows through AddSlot so that the limits per output and per build hold. BlockQueue hands the ad
 * blocks to a builder in order, but lets a hard block overtake soft ones. BeginOutput has to run
 * before an output's first slot, and finish after the last warning.
 */
#include "playout/engine.h"

#include <date/tz.h>

#include <algorithm>
#include <utility>

#include "playout/calendar.h"
#include "playout/music.h"

namespace playout {

using namespace std::chrono;

Engine::Engine(const Input& input) : in(input), loc(input.Location ? input.Location : base::UTCZone()) {
  mid = dayStart(in.Day, loc);
  auto hours = openingHours(in.Day, loc, in.Config);
  if (!hours) {
    // Returning here leaves the engine not ok, and Build then hands back a timeline with this
    // warning and no slots.
    warn("bad_config", mid, "", hours.error().Text());
    return;
  }
  open = hours->open;
  close = hours->close;
  imageMS = clampMS(duration_cast<milliseconds>(in.Config.ImageDuration).count());
  // This is the last resort for slides and ads without a duration of their own, so it has to be
  // positive; a setting below one millisecond also ends up here.
  if (imageMS <= 0) imageMS = 10000;
  tolerance = clampDuration(in.Config.SoftTolerance);
  pause = clampDuration(in.Config.Language.PauseBetween);
  for (const auto& d : in.Dayparts) {
    DaypartWindow w;
    auto from = at(mid, d.From);
    auto to = at(mid, d.To);
    // A daypart that cannot be used stays in the list with ok false, and DaypartBoost passes over
    // it.
    w.ok = from && to && d.Boost > 0;
    if (w.ok) {
      w.from = *from;
      w.to = *to;
    }
    w.part = &d;
    dayparts.push_back(w);
  }
  ok_ = true;
}

std::string cutText(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return std::string(text);
  // The byte at n is the first one left out. It exists because the text is longer than the limit,
  // and while it continues a character the cut moves back to where that character starts.
  size_t n = kMaxTextBytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;  // not inside a character
  return std::string(text.substr(0, n));
}

void Engine::warn(const std::string& code, const Time& when, const std::string& output, std::string detail) {
  // Counts every warning of the code, including those not stored, so that once the limit is
  // reached the rest go to dropped_.
  if (warned_[code]++ >= kMaxWarningsPerCode) {
    Dropped& d = dropped_[code];
    if (d.count++ == 0) d.first = when;
    return;
  }
  tl.Warnings.push_back(Warning{.Code = code, .At = when, .Output = cutText(output), .Detail = std::move(detail)});
}

void Engine::finish() {
  for (const auto& [code, d] : dropped_) {
    // Added directly, since warn would count this summary against the same code and drop it too.
    tl.Warnings.push_back(Warning{.Code = code,
                                  .At = d.first,
                                  .Output = "",
                                  .Detail = std::to_string(d.count) + " more warnings with this code are left out"});
  }
  dropped_.clear();
}

void Engine::BeginOutput(const Output& out) {
  current_ = &out;
  outputSlots_ = 0;
  fullWarned_ = false;
  // An equal share of what the build has left, so that the outputs built last are not the ones
  // left empty; what an output does not use goes to those after it.
  const size_t room = kMaxSlotsPerBuild - std::min(tl.Slots.size(), kMaxSlotsPerBuild);
  // At least 1, so that the division below is defined even when no outputs are counted as left.
  const size_t left = std::max<size_t>(outputsLeft, 1);
  // With room for 9000 slots and 3 outputs left, the cap is 3000 unless the limit per output is
  // lower; if only 1000 are used, the next output may take 8000 / 2 = 4000.
  outputCap_ = std::min(kMaxSlotsPerOutput, room / left);
  if (outputsLeft > 0) --outputsLeft;
}

bool Engine::full(const Time& at) {
  const bool output = outputSlots_ >= outputCap_;
  if (!output && tl.Slots.size() < kMaxSlotsPerBuild) return false;
  // Builders ask again and again, but each output warns once; BeginOutput resets the flag.
  if (!std::exchange(fullWarned_, true)) {
    std::string limit = std::to_string(output ? outputCap_ : kMaxSlotsPerBuild);
    if (output && outputCap_ < kMaxSlotsPerOutput)
      limit += " (its share of the " + std::to_string(kMaxSlotsPerBuild) + " of the build)";
    warn("slot_limit", at, current_ ? current_->ID : "",
         "more than " + limit + " slots: the rest of the day is not planned");
  }
  return true;
}

bool Engine::AddSlot(Slot s) {
  // On false nothing was stored, and the caller has to stop planning this output.
  if (full(s.Start)) return false;
  ++outputSlots_;
  tl.Slots.push_back(std::move(s));
  return true;
}

// Members are initialised in the order of their declaration, so blocks_ must be declared before
// placed_, which takes its size from it.
BlockQueue::BlockQueue(std::vector<Block> blocks) : blocks_(std::move(blocks)), placed_(blocks_.size(), 0) {
  for (size_t i = 0; i < blocks_.size(); ++i)
    if (blocks_[i].hard) hards_.push_back(i);
}

const Block* BlockQueue::next() const {
  // A hard block chosen by GiveWay comes before the first waiting block until pop removes it.
  if (ahead_) return &blocks_[*ahead_];
  return first_ < blocks_.size() ? &blocks_[first_] : nullptr;
}

// Lets the next hard block overtake a soft one that would run into it. A soft block of 180 s at
// 11:58 would end at 12:01, so a hard block at 12:00 goes first; one of 120 s ends just in time
// and stays. After a switch next() is hard, so a second call returns false and callers cannot loop
// on it.
bool BlockQueue::GiveWay(const Time& cursor, int64_t lengthMS, const Time& close) {
  const Block* b = next();
  const Block* h = NextHard();
  if (!b || b->hard || !h || !(h->at < close)) return false;
  if (!(cursor.Add(std::chrono::milliseconds(lengthMS)) > h->at)) return false;
  ahead_ = hards_[hard_];
  return true;
}

void BlockQueue::pop() {
  // Requires that next() is not null. When a hard block was taken ahead, first_ stays on the soft
  // block that gave way, which is then next again.
  placed_[ahead_ ? *ahead_ : first_] = 1;
  ahead_.reset();
  advance();
}

void BlockQueue::advance() {
  while (first_ < blocks_.size() && placed_[first_]) ++first_;
  while (hard_ < hards_.size() && placed_[hards_[hard_]]) ++hard_;
}

// Starts at first_, as everything before it is placed; later blocks may be placed too if they were
// taken ahead. The pointers lead into the queue and are valid only as long as it lives.
std::vector<const Block*> BlockQueue::Unplaced() const {
  std::vector<const Block*> r;
  for (size_t i = first_; i < blocks_.size(); ++i)
    if (!placed_[i]) r.push_back(&blocks_[i]);
  return r;
}

// The same seed, date and purpose repeat the same draws, while a different purpose gets a stream
// of its own.
Pcg Engine::rng(std::string_view purpose) const { return Pcg(in.Seed, hash64({purpose, dateText(mid)})); }

std::optional<Slot> Engine::kept(const Output& out) const {
  for (const auto& s : in.Keep) {
    if (s.Output == out.ID && s.Role == SlotRole::Music && !(s.Start < open) && s.Start < close && s.DurationMS > 0)
      return s;
  }
  return std::nullopt;
}

// Puts a slot from in.Keep back into the plan and returns where filling goes on, with the number
// of unlinked blocks that were due before it. Those blocks are taken off the queue without being
// placed.
std::pair<Time, int64_t> Engine::PlaceKept(BlockQueue& blocks, Rotation& rot, Slot slot) {
  int64_t passed = 0;
  for (const Block* b = blocks.next(); b && b->at < slot.Start; b = blocks.next()) {
    if (!b->linked) ++passed;
    blocks.pop();
  }
  Time slotEnd = slot.Start.Add(milliseconds(clampMS(slot.DurationMS)));
  Time end = std::min(close, slotEnd);
  // Blocks before the slot's start are gone by now, so this hard block cannot lie before it; one
  // at the very start leaves 0 ms, and no slot is added.
  if (const Block* h = blocks.NextHard(); h && h->at < end) end = h->at;
  if (end < slotEnd) {
    slot.DurationMS = duration_cast<milliseconds>(end - slot.Start).count();
    slot.Truncated = true;
  }
  if (slot.DurationMS > 0) {
    // An index or block number from the kept slot would not refer to the timeline being built.
    slot.LinkedTo = -1;
    slot.Block = 0;
    // Start and item are copied first because the slot is moved away before the rotation records
    // the play.
    Time start = slot.Start;
    std::string item = slot.ItemID;
    if (AddSlot(std::move(slot))) {
      if (int idx = rot.find(item); idx >= 0) rot.record(start, size_t(idx));
    }
  }
  return {end, passed};
}

const Engine::MusicIndex& Engine::music() {
  // Built on first use and then shared by later calls; its indexes refer to positions in in.Music.
  if (music_) return *music_;
  MusicIndex& m = music_.emplace();
  m.byID.resize(in.Music.size());
  for (size_t i = 0; i < in.Music.size(); ++i) m.byID[i] = uint32_t(i);
  std::stable_sort(m.byID.begin(), m.byID.end(),
                   [&](uint32_t a, uint32_t b) { return in.Music[a].ID < in.Music[b].ID; });
  m.artist.reserve(in.Music.size());
  for (const Item& item : in.Music) {
    // The map's size is read before the insertion, so new artists get 0, 1, 2 and so on, while a
    // known artist keeps its number. -1 stands for no artist.
    m.artist.push_back(item.Artist.empty() ? -1
                                           : m.artistID.emplace(item.Artist, int32_t(m.artistID.size())).first->second);
  }
  return m;
}

// Boosts of overlapping dayparts multiply: 2 and 1.5 give 3. A daypart counts once however many
// tags match, its end is exclusive, and without a match the result is 1.
double Engine::DaypartBoost(const Time& t, const std::vector<base::SharedText>& tags) const {
  double f = 1;
  for (const auto& w : dayparts) {
    if (!w.ok || t < w.from || !(t < w.to)) continue;
    bool match = std::any_of(tags.begin(), tags.end(), [&](std::string_view tag) {
      return std::find(w.part->Tags.begin(), w.part->Tags.end(), tag) != w.part->Tags.end();
    });
    if (match) f *= w.part->Boost;
  }
  return f;
}

Timeline Build(const Input& in) {
  Engine e(in);
  if (!e.Ok()) return std::move(e.tl);
  std::vector<const Output*> outputs;
  for (const auto& o : in.Outputs) outputs.push_back(&o);
  // Sorted by ID so that the cut at kMaxOutputs and the order of building do not depend on the
  // order of the input.
  std::stable_sort(outputs.begin(), outputs.end(), [](const Output* a, const Output* b) { return a->ID < b->ID; });
  if (outputs.size() > kMaxOutputs) {
    e.warn("output_limit", e.open, "",
           std::to_string(outputs.size() - kMaxOutputs) + " outputs beyond the first " + std::to_string(kMaxOutputs) +
               " are not planned");
    outputs.resize(kMaxOutputs);
  }

  // Counts only the kinds built below; others would take a share of the slots that BeginOutput
  // divides.
  e.outputsLeft = size_t(std::count_if(outputs.begin(), outputs.end(), [](const Output* o) {
    return o->Kind == OutputKind::Display || o->Kind == OutputKind::Audio;
  }));
  // Displays first, so that their slot indexes are final before audio slots link to them.
  std::vector<LinkedEvent> linked;
  std::vector<Overlay> overlays;
  for (const Output* o : outputs) {
    if (o->Kind != OutputKind::Display) continue;
    auto [l, ov] = e.BuildDisplay(*o);
    linked.insert(linked.end(), l.begin(), l.end());
    overlays.insert(overlays.end(), ov.begin(), ov.end());
  }
  for (const Output* o : outputs) {
    if (o->Kind != OutputKind::Audio) continue;
    e.BuildAudio(linked, *o);
    // Taken by value, because each audio output sets its own Output on the copy.
    for (Overlay ov : overlays) {
      if (e.tl.Overlays.size() >= kMaxSlotsPerBuild) {
        e.warn("slot_limit", ov.Start, o->ID,
               "more than " + std::to_string(kMaxSlotsPerBuild) + " overlays: the rest are not planned");
        break;
      }
      ov.Output = cutText(o->ID);
      e.tl.Overlays.push_back(std::move(ov));
    }
  }
  // Has to come before the timeline is moved out, as it still adds warnings to it.
  e.finish();
  return std::move(e.tl);
}

}  // namespace playout
