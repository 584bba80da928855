#include "agent/playback/dayplan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "playout/calendar.h"
#include "playout/records_json.h"
#include "protocol/manifest.h"

namespace agent {

std::vector<playout::Output> PlanOutputs(const protocol::Manifest& m) {
  std::vector<playout::Output> outs;
  for (const auto& o : m.Outputs) {
    outs.push_back(playout::Output{.ID = o.ID,
                                   .Kind = o.Kind,
                                   .KindText = o.KindText,
                                   .Orientation = o.Orientation,
                                   .MaxProfile = o.MaxProfile,
                                   .VideoSoundPolicy = o.VideoSoundPolicy});
  }
  if (outs.empty()) {
    playout::Output main;
    main.ID = "audio-main";
    main.Kind = playout::OutputKind::Audio;
    outs.push_back(main);
  }
  return outs;
}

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
                         std::optional<playout::AssetSet> available, const Replaced* replaced,
                         std::vector<playout::Item> music, std::vector<playout::Item> slides,
                         std::vector<playout::Campaign> campaigns) {
  playout::Input in;
  in.Location = PlanZone(m.Timezone);
  in.Day = now.In(in.Location);
  in.Seed = playout::SeedFor(m.PlayerID.String());
  in.Config = playout::ConfigFromSettings(nlohmann::json(m.Settings.Value()));
  in.Outputs = PlanOutputs(m);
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
                         std::optional<playout::AssetSet> available, const Replaced* replaced) {
  return planInput(m, now, onAir, std::move(available), replaced, m.Music, m.Slides, m.Campaigns);
}

playout::Input PlanInput(protocol::Manifest&& m, const base::Time& now, const std::vector<playout::Slot>& onAir,
                         std::optional<playout::AssetSet> available, const Replaced* replaced) {
  return planInput(m, now, onAir, std::move(available), replaced, std::move(m.Music), std::move(m.Slides),
                   std::move(m.Campaigns));
}

namespace {

using Key = std::pair<std::string, std::string>;  // a spot: campaign and item

// A kept slot that is not music, with the rest of its ad block from the plan before: the spots
// that follow it, each at most a pause after the one before.
std::vector<playout::Slot> runOf(const playout::Slot& kept, const playout::Timeline* before, base::Duration pause) {
  std::vector<playout::Slot> run{kept};
  if (!before || kept.Role != playout::SlotRole::Ad || kept.Block == 0) return run;
  std::vector<const playout::Slot*> later;
  for (const auto& s : before->Slots) {
    if (s.Output == kept.Output && !(s.Start < kept.End())) later.push_back(&s);
  }
  std::stable_sort(later.begin(), later.end(),
                   [](const playout::Slot* a, const playout::Slot* b) { return a->Start < b->Start; });
  base::Time end = kept.End();
  for (const playout::Slot* s : later) {
    if (s->Role != playout::SlotRole::Ad || s->Block != kept.Block || s->Start - end > pause) break;
    run.push_back(*s);
    end = s->End();
  }
  return run;
}

int64_t wholeMS(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

playout::Timeline BuildTwoDays(playout::Input in, const base::Time& now, const playout::Timeline* before) {
  // Per output, the end of what stays on air; the engine plans from there.
  std::map<std::string, base::Time> keptUntil;
  std::vector<std::vector<playout::Slot>> runs;
  std::vector<playout::Slot> keep;
  for (const auto& k : in.Keep) {
    // An output plays one slot at a time; one that left the plan keeps nothing.
    if (keptUntil.contains(k.Output) ||
        std::none_of(in.Outputs.begin(), in.Outputs.end(), [&](const playout::Output& o) { return o.ID == k.Output; }))
      continue;
    if (k.Role == playout::SlotRole::Music) {
      keptUntil[k.Output] = k.End();
      keep.push_back(k);
      continue;
    }
    auto run = runOf(k, before, in.Config.Language.PauseBetween);
    const base::Time end = run.back().End();
    keptUntil[k.Output] = end;
    // The engine keeps music only: a stand-in of the run's length starts the output's plan at its
    // end and passes the blocks due before it. It is replaced by the run below.
    playout::Slot standIn;
    standIn.Output = k.Output;
    standIn.Role = playout::SlotRole::Music;
    standIn.Start = k.Start;
    standIn.DurationMS = wholeMS(end - k.Start);
    keep.push_back(std::move(standIn));
    runs.push_back(std::move(run));
  }
  in.Keep = std::move(keep);
  playout::Timeline tl = twoDays(in, now);
  if (runs.empty() && !before) return tl;

  std::vector<char> drop(tl.Slots.size(), 0);
  for (const auto& run : runs) {
    const base::Time from = run.front().Start, to = run.back().End();
    for (size_t i = 0; i < tl.Slots.size(); ++i) {
      const auto& s = tl.Slots[i];
      if (s.Output == run.front().Output && s.Start < to && s.End() > from) drop[i] = 1;
    }
  }
  if (before) {
    // A spot that already played, or is kept, and that the new plan places again: the new plan
    // holds more of it still to end after the kept part (joined late, or later) than the plan
    // before had still to start. A block moves by its tolerance at most, so only that near the
    // kept part is a replay; further off it is a change of schedule.
    const base::Duration reach = 2 * in.Config.SoftTolerance;
    std::map<std::string, std::map<Key, int64_t>> excess;  // per output
    auto from = [&](const std::string& output) {
      auto it = keptUntil.find(output);
      return it == keptUntil.end() ? now : it->second;
    };
    for (const auto& s : before->Slots) {
      if (s.Role != playout::SlotRole::Ad || s.Campaign.empty()) continue;
      int64_t& n = excess[s.Output][Key(s.Campaign, s.ItemID)];
      if (!(s.Start < from(s.Output))) --n;
    }
    std::vector<size_t> order;
    for (size_t i = 0; i < tl.Slots.size(); ++i) {
      const auto& s = tl.Slots[i];
      if (drop[i] || s.Role != playout::SlotRole::Ad || !(s.End() > from(s.Output))) continue;
      auto o = excess.find(s.Output);
      if (o == excess.end()) continue;
      auto k = o->second.find(Key(s.Campaign, s.ItemID));
      if (k == o->second.end()) continue;  // not in the plan before: a new spot
      ++k->second;
      order.push_back(i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return tl.Slots[a].Start < tl.Slots[b].Start; });
    for (size_t i : order) {
      const auto& s = tl.Slots[i];
      int64_t& n = excess[s.Output][Key(s.Campaign, s.ItemID)];
      if (n > 0 && s.Start < from(s.Output).Add(reach)) {
        drop[i] = 1;
        --n;
      }
    }
  }
  // A linked slot whose picture left the plan leaves with it.
  for (size_t i = 0; i < tl.Slots.size(); ++i) {
    const auto& s = tl.Slots[i];
    if (s.Role == playout::SlotRole::Linked && s.LinkedTo >= 0 && static_cast<size_t>(s.LinkedTo) < drop.size() &&
        drop[static_cast<size_t>(s.LinkedTo)])
      drop[i] = 1;
  }

  playout::Timeline out;
  out.Warnings = std::move(tl.Warnings);
  std::vector<int64_t> moved(tl.Slots.size(), -1);
  for (size_t i = 0; i < tl.Slots.size(); ++i) {
    if (drop[i]) continue;
    moved[i] = static_cast<int64_t>(out.Slots.size());
    out.Slots.push_back(std::move(tl.Slots[i]));
  }
  auto renumber = [&](int64_t i) -> int64_t {
    return i >= 0 && static_cast<size_t>(i) < moved.size() ? moved[static_cast<size_t>(i)] : -1;
  };
  for (auto& s : out.Slots) {
    if (s.LinkedTo >= 0) s.LinkedTo = renumber(s.LinkedTo);
  }
  for (auto& o : tl.Overlays) {
    if (o.Cause >= 0 && (o.Cause = renumber(o.Cause)) < 0) continue;  // its picture left the plan
    out.Overlays.push_back(std::move(o));
  }
  for (auto& run : runs) {
    for (auto& s : run) {
      const auto at = static_cast<int64_t>(out.Slots.size());
      // The effects a kept picture had on the sound outputs stay with it.
      if (before) {
        for (const auto& o : before->Overlays) {
          if (o.Cause < 0 || static_cast<size_t>(o.Cause) >= before->Slots.size()) continue;
          const auto& cause = before->Slots[static_cast<size_t>(o.Cause)];
          if (cause.Output != s.Output || cause.Start != s.Start || cause.ItemID != s.ItemID) continue;
          playout::Overlay kept = o;
          kept.Cause = at;
          out.Overlays.push_back(std::move(kept));
        }
      }
      s.LinkedTo = -1;
      out.Slots.push_back(std::move(s));
    }
  }
  return out;
}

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
