// Ad campaigns: which run on the day, when their occurrences fall, which spots they play, how
// occurrences group into blocks and how a block is written when an output's fill reaches it.
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "playout/calendar.h"
#include "playout/engine.h"
#include "playout/select.h"

namespace playout {

using namespace std::chrono;

namespace {

constexpr int64_t kMaxMS = int64_t(10000) * 24 * 3600 * 1000;

int64_t durOf(const Rendition* r, const Item& item, int64_t fallback) {
  if (r && r->DurationMS >= 1) return clampMS(r->DurationMS);
  if (item.DurationMS >= 1) return clampMS(item.DurationMS);
  return fallback;
}

}  // namespace

int64_t clampMS(int64_t ms) { return std::clamp(ms, -kMaxMS, kMaxMS); }
Duration clampDuration(Duration d) { return std::clamp<Duration>(d, -milliseconds(kMaxMS), milliseconds(kMaxMS)); }

bool Block::HasAdvertiser(std::string_view advertiser) const {
  return std::any_of(plays.begin(), plays.end(),
                     [&](const AdPlay& p) { return p.campaign && p.campaign->Advertiser == advertiser; });
}

bool active(const Campaign& c, const Time& open, const Time& close) {
  if (!c.Starts.IsZero() && !(c.Starts < close)) return false;
  if (!c.Ends.IsZero() && !(c.Ends > open)) return false;
  if (!c.Schedule.Days.empty()) {
    int64_t wd = isoWeekday(open);
    if (std::find(c.Schedule.Days.begin(), c.Schedule.Days.end(), wd) == c.Schedule.Days.end()) return false;
  }
  return true;
}

std::vector<Time> requestTimes(const Campaign& c, const Time& mid, const Time& open, const Time& close, size_t limit) {
  const Schedule& s = c.Schedule;
  // The next local midnight (a zone may skip it, so not simply mid plus 24 hours).
  const Time nextMid = dayStart(addDays(mid, 1), mid.Zone());
  const bool pastMidnight = close > nextMid;
  // A time before the opening of a shop that closes after midnight lies on the next date.
  auto wallTime = [&](std::string_view text) -> std::optional<Time> {
    auto t = at(mid, text);
    if (!t) return std::nullopt;
    if (*t < open && pastMidnight) {
      auto later = at(nextMid, text);
      if (!later) return std::nullopt;
      t = later;
    }
    return *t;
  };
  Time start = open, end = close;
  // A "from" that the next date would put past closing is this morning's, before the opening: it
  // narrows nothing, so a daytime campaign still plays in the evening of a late shop. Its "to"
  // then stays on the same date unless it comes before the "from" (a window across midnight):
  // 09:00 to 18:00 ends before an evening opening and plays nothing.
  auto from = wallTime(s.From);
  std::optional<Time> to;
  if (from && !(*from < close)) {
    from = *at(mid, s.From);
    auto toOn = [&](const Time& day) -> std::optional<Time> {
      auto t = at(day, s.To);
      if (!t) return std::nullopt;
      return *t;
    };
    to = toOn(mid);
    if (to && *to < *from && pastMidnight) to = toOn(nextMid);
  } else {
    to = wallTime(s.To);
  }
  if (from && *from > open) start = *from;
  if (to && *to < close) end = *to;
  if (!(end > start)) return {};

  // Only instants that round into the window and into the campaign's own time span are kept, and
  // only those count toward limit; kMaxOccurrences bounds the instants made as well.
  std::vector<Time> out;
  size_t made = 0;
  const Time stop = !c.Ends.IsZero() && c.Ends < end ? c.Ends : end;  // nothing from here on is kept
  auto full = [&] { return out.size() >= limit || made >= kMaxOccurrences; };
  auto emit = [&](const Time& t) {
    ++made;
    Time r = roundSecond(t);
    if (r < start || !(r < end)) return;
    if (!c.Ends.IsZero() && !(r < c.Ends)) return;
    if (!c.Starts.IsZero() && r < c.Starts) return;
    out.push_back(r);
  };
  const int64_t window = (end - start).count();
  const int64_t second = nanoseconds(seconds(1)).count();
  if (s.Type == "every") {
    if (s.EveryMinutes > 0) {
      // Wide arithmetic: an interval beyond the range of a 64-bit duration is still exact, and
      // then only its first occurrence can fall inside the window.
      using Wide = __int128;
      Wide intervalSec = Wide(s.EveryMinutes) * 60;
      Wide interval = intervalSec * second;
      Wide offset = Wide(hash64({c.ID})) % intervalSec * second;
      for (Wide off = offset; off < window && !full(); off += interval) {
        Time t = start.Add(Duration(int64_t(off)));
        if (!(t < stop)) break;
        emit(t);
      }
    }
  } else if (s.Type == "fixed") {
    for (const auto& text : s.Times) {
      if (full()) break;
      if (auto t = wallTime(text)) emit(*t);
    }
  } else if (s.Type == "per_day") {
    if (s.PerDay > 0) {
      int64_t step = window / s.PerDay;
      for (int64_t i = 0; i < s.PerDay && !full(); ++i) {
        Time t = start.Add(Duration(step * i + step / 2));
        if (!(t < stop)) break;
        emit(t);
      }
    }
  } else if (s.Type == "per_hour") {
    if (s.PerHour > 0) {
      int64_t step = nanoseconds(hours(1)).count() / s.PerHour;
      int64_t half = step / 2;
      int64_t offset = half < second ? 0 : int64_t(hash64({c.ID}) % uint64_t(half / second)) * second;
      auto sys = start.Sys();
      Time hour = start.Add(floor<hours>(sys) - sys);
      for (; hour < stop && !full(); hour = hour.Add(hours(1))) {
        for (int64_t i = 0; i < s.PerHour && !full(); ++i) emit(hour.Add(Duration(offset + step * i + step / 4)));
      }
    }
  }
  return out;
}

std::vector<Request> Engine::AdRequests(const Output& out) {
  std::vector<Request> reqs;
  bool limited = false;
  for (const Campaign& c : in.Campaigns) {
    if (!active(c, open, close)) continue;
    std::vector<const Creative*> creatives;
    for (const auto& cr : c.Creatives)
      if (cr.Target == out.Kind) creatives.push_back(&cr);
    if (creatives.empty()) continue;
    using Wide = __int128;
    std::vector<Wide> current(creatives.size(), 0);
    Wide total = 0;
    for (const Creative* cr : creatives) total += std::max<int64_t>(cr->Weight, 1);

    int64_t occurrence = 0;
    // The build's bound counts only occurrences inside the campaign's time span; the output that
    // loses one is told.
    std::vector<Time> times = requestTimes(c, mid, open, close, occurrencesLeft + 1);
    if (times.size() > occurrencesLeft) {
      times.resize(occurrencesLeft);
      limited = true;
      warn("ad_limit", open, out.ID,
           "more than " + std::to_string(kMaxOccurrencesPerBuild) + " ad occurrences: from campaign " + cutText(c.ID) +
               " on, the rest are left out");
    }
    occurrencesLeft -= times.size();
    for (const Time& t : times) {
      // Smooth weighted interleaving: weights 2:1 give A, B, A, A, B, A.
      size_t chosen = 0;
      for (size_t i = 0; i < creatives.size(); ++i) {
        current[i] += std::max<int64_t>(creatives[i]->Weight, 1);
        if (current[i] > current[chosen]) chosen = i;
      }
      current[chosen] -= total;

      auto variants = variantsFor(*creatives[chosen], occurrence, in.Config.Language);
      ++occurrence;
      if (variants.empty()) {
        warn("no_variant", t, out.ID,
             "campaign " + cutText(c.ID) + ": no variant for language " + cutText(in.Config.Language.Primary));
        continue;
      }
      Request r{.at = t, .hard = c.Schedule.Hard, .priority = c.Priority, .campaign = &c, .plays = {}};
      for (const Item* v : variants) {
        const Rendition* rend = renditionFor(in.Available, *v, out);
        if (!rend) {
          warn("missing_file", t, out.ID,
               "ad " + cutText(v->ID) + " (" + cutText(v->Lang) + ") has no playable file on " + cutText(out.ID));
          continue;
        }
        r.plays.push_back(
            AdPlay{.item = v, .rendition = rend, .durMS = durOf(rend, *v, imageMS), .campaign = &c, .linked = -1});
      }
      if (!r.plays.empty()) reqs.push_back(std::move(r));
    }
    if (limited) break;
  }
  std::stable_sort(reqs.begin(), reqs.end(), [](const Request& a, const Request& b) {
    if (a.at != b.at) return a.at < b.at;
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.campaign->ID < b.campaign->ID;
  });
  return reqs;
}

int64_t Engine::PlaysLengthMS(const std::vector<AdPlay>& plays) const {
  int64_t pauseMS = std::max<int64_t>(duration_cast<milliseconds>(pause).count(), 0);
  int64_t n = 0;
  for (size_t i = 0; i < plays.size(); ++i) n += plays[i].durMS + (i > 0 && pausedBefore(plays, i) ? pauseMS : 0);
  return n;
}

bool pausedBefore(const std::vector<AdPlay>& plays, size_t i) {
  return plays[i].campaign && plays[i].campaign == plays[i - 1].campaign;
}

std::vector<Block> Engine::BuildBlocks(const std::vector<Request>& requests) const {
  std::vector<Block> blocks;
  int64_t length = 0;                                // of the last block's plays, kept as they grow
  std::unordered_set<std::string_view> advertisers;  // of the last block
  int64_t maxMS = duration_cast<milliseconds>(in.Config.MaxAdBlock).count();
  for (const Request& r : requests) {
    int64_t reqMS = PlaysLengthMS(r.plays);
    bool join = false;
    if (!blocks.empty() && !blocks.back().linked) {
      const Block& b = blocks.back();
      // No pause between the block and the request: they are of different campaigns, since one
      // advertiser never plays twice in a block.
      join = !(r.at > b.at.Add(tolerance)) && (!r.hard || (r.at == b.at && b.hard)) &&
             !advertisers.contains(r.campaign->Advertiser) && (maxMS <= 0 || length + reqMS <= maxMS);
    }
    if (join) {
      Block& b = blocks.back();
      b.plays.insert(b.plays.end(), r.plays.begin(), r.plays.end());
      length += reqMS;
    } else {
      blocks.push_back(Block{.at = r.at, .hard = r.hard, .linked = false, .plays = r.plays});
      length = reqMS;
      advertisers.clear();
    }
    advertisers.insert(r.campaign->Advertiser);
  }
  for (Block& b : blocks) b.plays = separateCompetitors(b.plays);
  return blocks;
}

std::vector<AdPlay> separateCompetitors(const std::vector<AdPlay>& plays) {
  // The plays of one campaign's occurrence (its language versions) move as one unit, so that
  // they stay together, in order, with their pause.
  struct Unit {
    size_t first, count;
  };
  std::vector<Unit> units;
  for (size_t i = 0; i < plays.size(); ++i) {
    if (i > 0 && pausedBefore(plays, i)) {
      ++units.back().count;
    } else {
      units.push_back(Unit{i, 1});
    }
  }
  // A unit's group is its category; units without one (or without a campaign) share group 0,
  // which never counts as the same category. Each group's units wait in order, and the first
  // waiting unit of each group is a head.
  std::unordered_map<std::string_view, size_t> groupOf;
  std::vector<size_t> group(units.size(), 0);
  std::vector<std::vector<size_t>> waiting(1);
  for (size_t u = 0; u < units.size(); ++u) {
    const Campaign* c = plays[units[u].first].campaign;
    if (c && !c->Category.empty()) {
      auto [it, added] = groupOf.emplace(c->Category, waiting.size());
      if (added) waiting.emplace_back();
      group[u] = it->second;
    }
    waiting[group[u]].push_back(u);
  }
  std::vector<size_t> nextOf(waiting.size(), 0);
  std::set<std::pair<size_t, size_t>> heads;  // (unit, group)
  for (size_t g = 0; g < waiting.size(); ++g)
    if (!waiting[g].empty()) heads.emplace(waiting[g][0], g);

  std::vector<AdPlay> out;
  out.reserve(plays.size());
  size_t last = 0;  // group of the unit placed last; 0: any unit differs from it
  while (!heads.empty()) {
    // The first waiting unit of another category, or the first waiting one.
    auto pick = heads.begin();
    if (last != 0 && pick->second == last && std::next(pick) != heads.end()) ++pick;
    auto [u, g] = *pick;
    heads.erase(pick);
    if (++nextOf[g] < waiting[g].size()) heads.emplace(waiting[g][nextOf[g]], g);
    out.insert(out.end(), plays.begin() + std::ptrdiff_t(units[u].first),
               plays.begin() + std::ptrdiff_t(units[u].first + units[u].count));
    last = g;
  }
  return out;
}

bool blockDue(const Block& b, const Time& cursor, int64_t nextFillMS, Duration tolerance, bool hasFill) {
  if (!(cursor < b.at)) return true;
  if (b.hard || !hasFill || cursor < b.at.Add(-tolerance)) return false;
  return cursor.Add(milliseconds(nextFillMS)) > b.at.Add(tolerance);
}

Time Engine::PlaceBlock(const Block& b, Time cursor, int64_t number, const SlotCallback* cb, const Output& out) {
  bool late = b.hard ? cursor > b.at : cursor > b.at.Add(tolerance);
  if (late) warn("ad_late", b.at, out.ID, "block starts " + base::FormatDuration(roundSecond(cursor - b.at)) + " late");
  for (size_t i = 0; i < b.plays.size(); ++i) {
    const AdPlay& p = b.plays[i];
    if (i > 0 && pausedBefore(b.plays, i) && pause > Duration(0)) cursor = cursor.Add(pause);
    int64_t len = 0;
    bool truncated = false;
    if (cursor < close) {
      len = p.durMS;
      if (cursor.Add(milliseconds(len)) > close) {
        len = duration_cast<milliseconds>(close - cursor).count();
        truncated = true;
      }
    }
    // Less than a millisecond before closing counts as after it: a slot never lasts 0 ms.
    if (len <= 0) {
      warn("ad_dropped", cursor, out.ID, "after closing time: " + cutText(p.item->ID));
      continue;
    }
    Slot s;
    s.Start = cursor;
    s.DurationMS = len;
    s.Output = cutText(out.ID);
    s.ItemID = cutText(p.item->ID);
    s.Title = cutText(p.item->Title);
    s.Lang = cutText(p.item->Lang);
    s.Campaign = p.campaign ? cutText(p.campaign->ID) : "";
    s.Hard = b.hard;
    s.Truncated = truncated;
    if (p.linked >= 0) {
      s.Role = SlotRole::Linked;
      s.LinkedTo = p.linked;
    } else {
      s.Role = SlotRole::Ad;
      s.Profile = p.rendition ? cutText(p.rendition->Profile) : "";
      s.Asset = p.rendition ? cutText(p.rendition->Asset) : "";
      s.Block = number;
    }
    auto idx = int64_t(tl.Slots.size());
    Time end = s.End();
    if (!AddSlot(std::move(s))) break;
    cursor = end;
    if (p.linked >= 0 && size_t(p.linked) < tl.Slots.size()) tl.Slots[size_t(p.linked)].LinkedTo = idx;
    if (cb && *cb) (*cb)(idx, p);
  }
  return cursor;
}

}  // namespace playout
