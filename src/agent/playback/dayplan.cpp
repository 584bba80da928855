#include "agent/playback/dayplan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "playout/calendar.h"
#include "playout/records_json.h"
#include "protocol/manifest.h"

namespace agent {

const date::time_zone* PlanZone(std::string_view name) {
  if (name.empty() || name == "UTC") return base::UTCZone();
  if (name == "Local") return base::LocalZone();
  auto z = base::LoadZone(name);
  return z ? *z : base::UTCZone();
}

namespace {

// The music slots of slots that start before `before` (all of them without it) as plays of the
// history, with the artists of their items.
void addPlays(const std::vector<playout::Slot>& slots, const std::vector<playout::Item>& music,
              std::optional<base::Time> before, std::vector<playout::Play>& history) {
  std::unordered_map<std::string_view, const base::SharedText*> artist;
  for (const auto& s : slots) {
    if (s.Role == playout::SlotRole::Music && (!before || s.Start < *before)) artist.emplace(s.ItemID, nullptr);
  }
  if (artist.empty()) return;
  for (const auto& item : music) {
    auto it = artist.find(item.ID);
    if (it != artist.end() && !it->second) it->second = &item.Artist;
  }
  for (const auto& s : slots) {
    if (s.Role != playout::SlotRole::Music || (before && !(s.Start < *before))) continue;
    const base::SharedText* a = artist[s.ItemID];
    history.push_back(
        playout::Play{.ItemID = s.ItemID, .Artist = a ? a->str() : std::string(), .At = s.Start, .Output = s.Output});
  }
}

// The two-day build of in, which it leaves as it found it: in.Day is now, and in.History lends
// itself to today's build.
playout::Timeline twoDays(playout::Input& in, const base::Time& now);

// The input without the manifest's lists, which the callers copy or move in.
playout::Input planInput(const protocol::Manifest& m, const base::Time& now, const std::vector<playout::Slot>& onAir,
                         std::optional<std::unordered_set<std::string>> available, const Replaced* replaced,
                         std::vector<playout::Item> music, std::vector<playout::Item> slides,
                         std::vector<playout::Campaign> campaigns) {
  playout::Input in;
  in.Location = PlanZone(m.Timezone);
  in.Day = now.In(in.Location);
  in.Seed = playout::SeedFor(m.PlayerID.String());
  in.Config = playout::ConfigFromSettings(nlohmann::json(m.Settings.Value()));
  for (const auto& o : m.Outputs) {
    in.Outputs.push_back(playout::Output{.ID = o.ID,
                                         .Kind = o.Kind,
                                         .KindText = o.KindText,
                                         .Orientation = o.Orientation,
                                         .MaxProfile = o.MaxProfile,
                                         .VideoSoundPolicy = o.VideoSoundPolicy});
  }
  if (in.Outputs.empty()) {
    playout::Output main;
    main.ID = "audio-main";
    main.Kind = playout::OutputKind::Audio;
    in.Outputs.push_back(main);
  }
  in.Music = std::move(music);
  in.Slides = std::move(slides);
  in.Campaigns = std::move(campaigns);
  in.Available = std::move(available);
  for (const auto& s : onAir) {
    if (s.End() > now) in.Keep.push_back(s);
  }
  if (replaced) {
    in.History = replaced->history;
    addPlays(replaced->timeline.Slots, in.Music, now, in.History);
    // The plays under way at the last rebuild are in both.
    auto key = [](const playout::Play& p) { return std::tie(p.Output, p.At, p.ItemID); };
    std::stable_sort(in.History.begin(), in.History.end(),
                     [&](const playout::Play& a, const playout::Play& b) { return key(a) < key(b); });
    in.History.erase(std::unique(in.History.begin(), in.History.end(),
                                 [&](const playout::Play& a, const playout::Play& b) { return key(a) == key(b); }),
                     in.History.end());
    // Older plays can shape neither yesterday's plan nor today's.
    base::Time since = playout::addDays(playout::dayStart(now, in.Location), -1);
    std::erase_if(in.History, [&](const playout::Play& p) { return p.At < since; });
  } else if (!in.Keep.empty()) {
    // Without kept slots the plan holds its own past, and a history taken from it would change
    // nothing.
    std::vector<playout::Slot> keep = std::move(in.Keep);
    in.Keep.clear();
    auto restart = twoDays(in, now);
    in.Keep = std::move(keep);
    addPlays(restart.Slots, in.Music, now, in.History);
  }
  return in;
}

}  // namespace

playout::Input PlanInput(const protocol::Manifest& m, const base::Time& now, const std::vector<playout::Slot>& onAir,
                         std::optional<std::unordered_set<std::string>> available, const Replaced* replaced) {
  return planInput(m, now, onAir, std::move(available), replaced, m.Music, m.Slides, m.Campaigns);
}

playout::Input PlanInput(protocol::Manifest&& m, const base::Time& now, const std::vector<playout::Slot>& onAir,
                         std::optional<std::unordered_set<std::string>> available, const Replaced* replaced) {
  return planInput(m, now, onAir, std::move(available), replaced, std::move(m.Music), std::move(m.Slides),
                   std::move(m.Campaigns));
}

playout::Timeline BuildTwoDays(playout::Input in, const base::Time& now) { return twoDays(in, now); }

namespace {

playout::Timeline twoDays(playout::Input& in, const base::Time& now) {
  const base::Time local = now.In(in.Location);
  const size_t own = in.History.size();
  // The plan of a day counts the music of the plan of the day before in its history.
  auto planOf = [&](int day) {
    in.Day = playout::addDays(local, day - 1);
    playout::Timeline before = playout::Build(in);
    addPlays(before.Slots, in.Music, std::nullopt, in.History);
    in.Day = playout::addDays(local, day);
    playout::Timeline plan = playout::Build(in);
    in.History.resize(own);
    return std::make_pair(std::move(before), std::move(plan));
  };
  auto [yesterday, today] = planOf(0);
  // After midnight a shop that closes late still plays yesterday's plan: the same plan, with the
  // same history, that it played before midnight.
  in.Day = playout::addDays(local, -1);
  if (auto hours = playout::openingHours(in); hours && hours->close > now) yesterday = planOf(-1).second;
  in.Day = local;
  // Yesterday's indexes (linked partners, overlay causes) are renumbered to the merged list, where
  // a partner that already ended has no place.
  std::vector<int64_t> moved(yesterday.Slots.size(), -1);
  const size_t first = today.Slots.size();
  for (size_t i = 0; i < yesterday.Slots.size(); ++i) {
    if (yesterday.Slots[i].End() > now) {
      moved[i] = static_cast<int64_t>(today.Slots.size());
      today.Slots.push_back(yesterday.Slots[i]);
    }
  }
  auto renumber = [&](int64_t i) -> int64_t {
    return i >= 0 && static_cast<size_t>(i) < moved.size() ? moved[static_cast<size_t>(i)] : -1;
  };
  for (size_t i = first; i < today.Slots.size(); ++i) {
    auto& s = today.Slots[i];
    if (s.LinkedTo >= 0) s.LinkedTo = renumber(s.LinkedTo);
  }
  for (auto& o : yesterday.Overlays) {
    if (o.Start.Add(std::chrono::milliseconds(o.DurationMS)) > now) {
      o.Cause = renumber(o.Cause);
      today.Overlays.push_back(std::move(o));
    }
  }
  return today;
}

}  // namespace

}  // namespace agent
