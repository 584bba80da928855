/*
 * Turns a manifest, the set of cached files and the settings into download decisions, keeping
 * nothing between calls. The plan takes two passes: the manifest's items first hand out priorities
 * by file, then the asset list is walked once and looks them up. A file that an item names but the
 * asset list lacks is therefore never planned, though the keep set still holds it. The window and
 * the limits read settings through one lookup and fall back to defaults on a missing or wrongly
 * typed value.
 */
#include "agent/downloads/download_plan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "agent/playback/emergency.h"
#include "base/any_json.h"
#include "playout/calendar.h"
#include "protocol/manifest.h"

namespace agent {

namespace {

using namespace std::chrono;

// The priority of each file that a row of the plan's table names; the lowest row wins.
class Priorities {
 public:
  // Keys are views, not copies: the strings passed to give() must outlive the last lookup.
  explicit Priorities(size_t hint) { p_.reserve(hint); }
  void give(std::string_view sha, int prio) {
    if (sha.empty()) return;
    auto [it, fresh] = p_.try_emplace(sha, prio);
    if (!fresh && prio < it->second) it->second = prio;
  }
  void giveItem(const playout::Item& item, int prio) {
    for (const auto& r : item.Renditions) give(r.Asset, prio);
  }
  int of(std::string_view sha, int otherwise) const {
    auto it = p_.find(sha);
    return it == p_.end() ? otherwise : it->second;
  }

 private:
  std::unordered_map<std::string_view, int> p_;
};

size_t playable(const std::vector<playout::Item>& items, const std::unordered_set<std::string>& cached) {
  size_t n = 0;
  for (const auto& item : items) {
    for (const auto& r : item.Renditions) {
      if (!r.Asset.empty() && cached.contains(r.Asset)) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// The key is looked up whole at the top level, dots included. The result points into settings, so
// it is usable only while they stay alive and unchanged.
const nlohmann::ordered_json* setting(const base::AnyJSON& settings, const char* key) {
  const auto& s = settings.Value();
  if (!s.is_object()) return nullptr;
  auto it = s.find(key);
  return it == s.end() ? nullptr : &*it;
}

// The integer part of a numeric setting (def when missing or not a number) times unit, saturating.
int64_t wholeSetting(const base::AnyJSON& settings, const char* key, int64_t def, int64_t unit) {
  const auto* v = setting(settings, key);
  if (!v || !v->is_number()) return def * unit;
  long double n;
  if (v->is_number_float()) {
    // Truncating before the multiplication applies the unit to whole numbers only: 1.9 for
    // cache.max_gb gives 1 GiB, and 0.5 gives 0.
    n = std::trunc(static_cast<long double>(v->get<double>()));
  } else if (v->is_number_unsigned()) {
    n = static_cast<long double>(v->get<uint64_t>());
  } else {
    n = static_cast<long double>(v->get<int64_t>());
  }
  long double total = n * static_cast<long double>(unit);
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  // NaN compares false with both limits, so without this test it would reach the cast, which is
  // undefined for it.
  if (std::isnan(total)) return def * unit;
  // The test is >= because a long double no wider than a double rounds kMax up to 2^63, which the
  // cast could not hold.
  if (total >= static_cast<long double>(kMax)) return kMax;
  if (total <= static_cast<long double>(kMin)) return kMin;
  return static_cast<int64_t>(total);
}

}  // namespace

std::vector<Download> plan(const base::Time& now, const protocol::Manifest& m,
                           const std::unordered_set<std::string>& cached) {
  Priorities prio(m.Assets.size());
  // prio keeps views of these entries' Asset strings, so the vector must stay a named local for as
  // long as prio is read; looping over a temporary would leave dangling keys.
  const auto emergency = emergencyEntries(m);
  for (const auto& e : emergency) prio.give(e.Asset, 0);

  const base::Time soon = now.Add(hours(24));
  for (const auto& c : m.Campaigns) {
    // Only the upper bound is tested, so a campaign already under way also gets 1, while a start
    // exactly 24 hours ahead gets 3.
    int p = (c.Starts.IsZero() || c.Starts < soon) ? 1 : 3;
    for (const auto& creative : c.Creatives) {
      for (const auto& variant : creative.Variants) prio.giveItem(variant, p);
    }
  }
  // Cached slides are counted, not listed ones: with only three slides in the manifest, a missing
  // one stays at 2.
  int slides = playable(m.Slides, cached) < kPlayableSlides ? 2 : 4;
  for (const auto& s : m.Slides) prio.giveItem(s, slides);
  int music = playable(m.Music, cached) < kPlayableMusic ? 2 : 5;
  for (const auto& s : m.Music) prio.giveItem(s, music);

  std::vector<Download> out;
  std::unordered_set<std::string_view> seen;
  seen.reserve(m.Assets.size());
  for (const auto& a : m.Assets) {
    if (!seen.insert(a.SHA256).second || cached.contains(a.SHA256)) continue;
    int p = prio.of(a.SHA256, 5);
    out.push_back(Download{a, p, p < 3});
  }
  std::stable_sort(out.begin(), out.end(), [](const Download& a, const Download& b) { return a.prio < b.prio; });
  return out;
}

size_t listedAssets(const protocol::Manifest& m) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(m.Assets.size());
  for (const auto& a : m.Assets) seen.insert(a.SHA256);
  return seen.size();
}

std::optional<int> hhmm(std::string_view text) {
  auto d = playout::clock(text);
  if (!d) return std::nullopt;
  return static_cast<int>(duration_cast<minutes>(*d).count());
}

Window downloadWindow(const base::AnyJSON& settings, const date::time_zone* zone, const base::Time& now) {
  auto text = [&](const char* key) -> std::optional<std::string> {
    const auto* v = setting(settings, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  auto startText = text("network.download_window_start");
  auto endText = text("network.download_window_end");
  if (!startText || !endText) return {};
  auto s = hhmm(*startText), e = hhmm(*endText);
  if (!s || !e || *s == *e) return {};

  const base::Time local = now.In(zone ? zone : base::UTCZone());
  const auto wall = local.Wall();
  const int m = static_cast<int>(duration_cast<minutes>(wall - floor<days>(wall)).count());
  // The start is included and the end excluded. For 22:00 to 06:00 (1320 and 360), 23:30 (1410)
  // passes by the start, 05:00 (300) by the end, and noon (720) by neither.
  bool inside = *s < *e ? (*s <= m && m < *e) : (m >= *s || m < *e);
  if (inside) return {};

  // Through the calendar, so that a day with a clock change still opens at its wall-clock time.
  auto opens = playout::at(playout::dayStart(local, zone), *startText);
  if (!opens) return {};  // not reached: the text was read above by the same rule
  // Once today's start has passed, the next opening is a day later: for 01:00 to 05:00, noon
  // yields 01:00 tomorrow.
  if (!(*opens > now)) opens = playout::addDays(*opens, 1);
  return Window{false, *opens};
}

int64_t maxKbps(const base::AnyJSON& settings) { return wholeSetting(settings, "network.max_kbps", 0, 1); }

int64_t cacheLimit(const base::AnyJSON& settings) {
  return wholeSetting(settings, "cache.max_gb", 64, int64_t{1} << 30);
}

std::unordered_set<std::string> keep(const protocol::Manifest* m, const std::vector<EmergencyEntry>& pool) {
  std::unordered_set<std::string> k;
  auto add = [&k](const std::string& sha) {
    if (!sha.empty()) k.insert(sha);
  };
  // The pool is added separately because it is not overwritten by a manifest with nothing
  // playable, so it can name files the current manifest no longer lists.
  for (const auto& e : pool) add(e.Asset);
  if (!m) return k;
  k.reserve(m->Assets.size() + pool.size());
  for (const auto& a : m->Assets) add(a.SHA256);
  // Files an item names stay too, listed among the assets or not: the broadcaster may play them.
  auto items = [&](const std::vector<playout::Item>& list) {
    for (const auto& item : list)
      for (const auto& r : item.Renditions) add(r.Asset);
  };
  items(m->Music);
  items(m->Slides);
  items(m->Emergency);
  for (const auto& c : m->Campaigns)
    for (const auto& creative : c.Creatives) items(creative.Variants);
  return k;
}

}  // namespace agent
