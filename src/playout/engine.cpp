#include "playout/engine.h"

#include <date/tz.h>

#include <algorithm>

#include "playout/calendar.h"
#include "playout/music.h"

namespace playout {

using namespace std::chrono;

Engine::Engine(const Input& input) : in(input), loc(input.Location ? input.Location : base::UTCZone()) {
  mid = dayStart(in.Day, loc);
  auto hours = openingHours(in.Day, loc, in.Config);
  if (!hours) {
    warn("bad_config", mid, "", hours.error().text());
    return;
  }
  open = hours->open;
  close = hours->close;
  imageMS = clampMS(duration_cast<milliseconds>(in.Config.ImageDuration).count());
  if (imageMS <= 0) imageMS = 10000;
  tolerance = clampDuration(in.Config.SoftTolerance);
  pause = clampDuration(in.Config.Language.PauseBetween);
  for (const auto& d : in.Dayparts) {
    DaypartWindow w;
    auto from = at(mid, d.From);
    auto to = at(mid, d.To);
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

void Engine::warn(std::string code, const Time& when, const std::string& output, std::string detail) {
  tl.Warnings.push_back(Warning{.Code = std::move(code), .At = when, .Output = output, .Detail = std::move(detail)});
}

Pcg Engine::rng(std::string_view purpose) const { return Pcg(in.Seed, hash64({purpose, dateText(mid)})); }

std::optional<Slot> Engine::kept(const Output& out) const {
  for (const auto& s : in.Keep) {
    if (s.Output == out.ID && s.Role == "music" && !(s.Start < open) && s.Start < close && s.DurationMS > 0) return s;
  }
  return std::nullopt;
}

std::pair<Time, size_t> Engine::placeKept(const std::vector<Block>& blocks, Rotation& rot, Slot slot) {
  size_t passed = 0;
  while (passed < blocks.size() && blocks[passed].at < slot.Start) ++passed;
  Time slotEnd = slot.Start.Add(milliseconds(clampMS(slot.DurationMS)));
  Time end = std::min(close, slotEnd);
  for (size_t i = passed; i < blocks.size(); ++i) {
    if (!blocks[i].hard) continue;
    if (blocks[i].at < end) end = blocks[i].at;
    break;  // blocks are sorted: no later hard block starts earlier
  }
  if (end < slotEnd) {
    slot.DurationMS = duration_cast<milliseconds>(end - slot.Start).count();
    slot.Truncated = true;
  }
  if (slot.DurationMS > 0) {
    slot.LinkedTo = -1;
    slot.Block = 0;
    Time start = slot.Start;
    std::string item = slot.ItemID;
    tl.Slots.push_back(std::move(slot));
    if (int idx = rot.find(item); idx >= 0) rot.record(start, size_t(idx));
  }
  return {end, passed};
}

const Engine::MusicIndex& Engine::music() {
  if (music_) return *music_;
  MusicIndex& m = music_.emplace();
  m.byID.resize(in.Music.size());
  for (size_t i = 0; i < in.Music.size(); ++i) m.byID[i] = uint32_t(i);
  std::stable_sort(m.byID.begin(), m.byID.end(),
                   [&](uint32_t a, uint32_t b) { return in.Music[a].ID < in.Music[b].ID; });
  m.artist.reserve(in.Music.size());
  for (const Item& item : in.Music) {
    m.artist.push_back(item.Artist.empty() ? -1
                                           : m.artistID.emplace(item.Artist, int32_t(m.artistID.size())).first->second);
  }
  return m;
}

double Engine::daypartBoost(const Time& t, const std::vector<std::string>& tags) const {
  double f = 1;
  for (const auto& w : dayparts) {
    if (!w.ok || t < w.from || !(t < w.to)) continue;
    bool match = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
      return std::find(w.part->Tags.begin(), w.part->Tags.end(), tag) != w.part->Tags.end();
    });
    if (match) f *= w.part->Boost;
  }
  return f;
}

Timeline Build(const Input& in) {
  Engine e(in);
  if (!e.ok()) return std::move(e.tl);
  std::vector<const Output*> outputs;
  for (const auto& o : in.Outputs) outputs.push_back(&o);
  std::stable_sort(outputs.begin(), outputs.end(), [](const Output* a, const Output* b) { return a->ID < b->ID; });

  // Displays first, so that their slot indexes are final before audio slots link to them.
  std::vector<LinkedEvent> linked;
  std::vector<Overlay> overlays;
  for (const Output* o : outputs) {
    if (o->Kind != "display") continue;
    auto [l, ov] = e.buildDisplay(*o);
    linked.insert(linked.end(), l.begin(), l.end());
    overlays.insert(overlays.end(), ov.begin(), ov.end());
  }
  for (const Output* o : outputs) {
    if (o->Kind != "audio") continue;
    e.buildAudio(linked, *o);
    for (Overlay ov : overlays) {
      ov.Output = o->ID;
      e.tl.Overlays.push_back(std::move(ov));
    }
  }
  return std::move(e.tl);
}

}  // namespace playout
