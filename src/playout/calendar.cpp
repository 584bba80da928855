/*
 * Maps calendar dates and HH:MM texts to instants, and adds small helpers for hashing, rounding
 * and reading integers. The local-time functions share one path: localDate takes the date as the
 * time's own zone reads it, and resolve turns that date plus a time since midnight into an
 * instant. Opening hours are built from dayStart and at, and OpenAt works from those hours in
 * turn.
 */
#include "playout/calendar.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdio>
#include <limits>

#include "base/text.h"

namespace playout {

using namespace std::chrono;

namespace {

constexpr uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

const date::time_zone* orUTC(const date::time_zone* z) { return z ? z : base::UTCZone(); }

date::local_days localDate(const Time& t) { return date::local_days{floor<days>(t.Wall()).time_since_epoch()}; }

// The instant of a wall-clock reading in the zone of ref (or in zone when given).
Time resolve(date::local_days day, Duration sinceMidnight, const Time& ref, const date::time_zone* zone) {
  // Plain addition carries 24:30 over to 00:30 of the next date before the zone is consulted.
  auto local = nanoseconds(day.time_since_epoch()) + sinceMidnight;
  if (!zone) zone = ref.Zone();
  if (!zone) return Time::Fixed(base::SysTime{local - ref.Offset()}, ref.Offset());
  // For a unique reading first is its period; for a skipped one the period before the gap, which
  // puts the reading as far after the gap as it was into it; for a repeated one, the earlier.
  auto info = zone->get_info(date::local_seconds{floor<seconds>(local)});
  // With clocks going from 02:00 at +1 to 03:00 at +2, the skipped reading 02:30 takes the offset
  // +1, gives 01:30 UTC and shows as 03:30.
  return Time::InZone(base::SysTime{local - info.first.offset}, zone);
}

}  // namespace

base::Result<Duration> clock(std::string_view hhmm) {
  auto bad = [&] { return base::Error("bad time " + base::Quote(hhmm)); };
  auto colon = hhmm.find(':');
  if (colon == std::string_view::npos) return bad();
  int64_t h = 0, m = 0;
  if (!readInt(hhmm.substr(0, colon), h) || !readInt(hhmm.substr(colon + 1), m)) return bad();
  if (h < 0 || h > 24 || m < 0 || m > 59) return bad();
  return Duration(hours(h) + minutes(m));
}

base::Result<Time> at(const Time& day, std::string_view hhmm) {
  auto c = clock(hhmm);
  if (!c) return c.error();
  Time ref = day.IsZero() ? Time::Utc(base::SysTime{}) : day;
  return resolve(localDate(ref), *c, ref, nullptr);
}

Time dayStart(const Time& t, const date::time_zone* loc) {
  Time in = t.In(orUTC(loc));
  return resolve(localDate(in), Duration(0), in, nullptr);
}

Time addDays(const Time& t, int n) {
  auto wall = t.Wall();
  auto day = floor<days>(wall);
  // Moves the date, not the instant by 24 hours: 10:00 carried over a 23-hour day is still 10:00.
  return resolve(date::local_days{day.time_since_epoch()} + days(n), wall - day, t, nullptr);
}

base::Result<Hours> openingHours(const Time& day, const date::time_zone* loc, const Config& cfg) {
  Time mid = dayStart(day, loc);
  auto open = at(mid, cfg.Open);
  if (!open) return open.error();
  auto close = at(mid, cfg.Close);
  if (!close) return close.error();
  Hours h{*open, *close};
  // Closing at or before opening lies on the next date: 18:00 to 02:00 ends there, and equal texts
  // give a whole day.
  if (h.close <= h.open) {
    auto next = at(addDays(mid, 1), cfg.Close);
    if (!next) return next.error();
    h.close = *next;
  }
  return h;
}

base::Result<Hours> openingHours(const Input& in) { return openingHours(in.Day, in.Location, in.Config); }

OpenState OpenAt(const date::time_zone* location, const Time& now, const Config& config) {
  Time local = now.In(orUTC(location));
  // At 01:00 a shop open from 18:00 to 02:00 is still in yesterday's hours, so the day before is
  // tried as well.
  for (const Time& day : {local, addDays(local, -1)}) {
    auto h = openingHours(day, location, config);
    if (!h) return {};
    if (h->open <= now && now < h->close) return {true, h->close};
  }
  return {};
}

uint64_t SeedFor(std::string_view text) {
  uint64_t h = kFnvOffset;
  for (unsigned char c : text) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

uint64_t hash64(std::initializer_list<std::string_view> parts) {
  uint64_t h = kFnvOffset;
  for (auto part : parts) {
    for (unsigned char c : part) {
      h ^= c;
      h *= kFnvPrime;
    }
    // Multiplying alone is the step for a zero byte, as XOR with 0 changes nothing; it keeps
    // {"ab", "c"} apart from {"a", "bc"}.
    h *= kFnvPrime;
  }
  return h;
}

int isoWeekday(const Time& t) { return int(date::weekday{localDate(t)}.iso_encoding()); }

std::string dateText(const Time& t) {
  date::year_month_day ymd{localDate(t)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
  return buf;
}

// Unlike a truncating cast, floor also works below zero: -1.6 s becomes -1.1 and then -2, not -1.
Duration roundSecond(Duration d) { return floor<seconds>(d + milliseconds(500)); }

Time roundSecond(const Time& t) {
  auto since = t.Sys().time_since_epoch();
  return t.Add(roundSecond(since) - since);
}

bool readInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  // Checked before multiplying: a wrapped value would let a huge number read as a small one.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    // Tests v * 10 + d against the limit without overflowing: after 922337203685477580 a last
    // digit 7 fits, and 8 fits only with a minus sign.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negated while unsigned, since the lowest 64-bit value has no positive counterpart.
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

}  // namespace playout
