#pragma once
// Wall-clock arithmetic of the engine: HH:MM texts, local midnights and opening hours, all in the
// store's zone so that days with a daylight-saving change plan correctly.
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "base/error.h"
#include "playout/records.h"

namespace playout {

// Duration since midnight of an HH:MM text ("8:5", "24:00"); "bad time %q" otherwise.
base::Result<Duration> clock(std::string_view hhmm);

// The wall-clock time hhmm on the calendar date of day, in day's own zone. 24:MM rolls over to
// the next date. A time the zone skips lands as far after the gap as it was into it; a time the
// zone repeats takes its first occurrence.
base::Result<Time> at(const Time& day, std::string_view hhmm);

// Midnight starting t's calendar date in loc (null: UTC); the first instant of the date when the
// zone skips midnight.
Time dayStart(const Time& t, const date::time_zone* loc);

// The same wall-clock reading n calendar days later, in t's zone.
Time addDays(const Time& t, int n);

struct Hours {
  Time open;
  Time close;
};
// Opening and closing instants of the day of in.Day in in.Location.
base::Result<Hours> openingHours(const Input& in);
base::Result<Hours> openingHours(const Time& day, const date::time_zone* loc, const Config& cfg);

// FNV-1a over each string followed by a zero byte.
uint64_t hash64(std::initializer_list<std::string_view> parts);

// 1 (Monday) … 7 (Sunday) of t's calendar date in t's own zone.
int isoWeekday(const Time& t);

// "2026-03-05": the calendar date of t in its own zone.
std::string dateText(const Time& t);

// Rounds to the nearest whole second, halves up.
Time roundSecond(const Time& t);
Duration roundSecond(Duration d);

// A base-10 integer with an optional sign, as strconv reads it; false when it does not read or
// does not fit in 64 bits.
bool readInt(std::string_view s, int64_t& out);

}  // namespace playout
