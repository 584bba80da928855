/*
 * Keeps an instant as nanoseconds since 1970 UTC with either a zone pointer or a fixed offset, and
 * converts it to and from RFC 3339 text. Formatting asks Offset() for the shift at that instant,
 * adds it through Wall() and splits the sum into calendar fields. Parsing runs the other way and
 * yields a fixed-offset time, since the text names no zone. The zone getters call PrepareZoneData
 * before they touch the tz library.
 */
#include "base/time.h"

#include <date/tz.h>

#include <cstdio>

#include "base/zone_data.h"

namespace base {

using namespace std::chrono;

Time Time::Fixed(SysTime t, seconds offset) {
  Time r;
  r.t_ = t;
  r.offset_ = offset;
  r.set_ = true;
  return r;
}

Time Time::InZone(SysTime t, const date::time_zone* zone) {
  Time r;
  r.t_ = t;
  r.zone_ = zone;
  r.set_ = true;
  return r;
}

Time Time::Local(SysTime t) { return InZone(t, LocalZone()); }

// Rounds down, so half a second before 1970 gives -1, where a truncating cast would give 0.
int64_t Time::Unix() const { return floor<seconds>(t_).time_since_epoch().count(); }

// A zone's offset can change with daylight saving, so it is looked up for this instant on each
// call; offset_ counts only while zone_ is null.
seconds Time::Offset() const {
  if (!zone_) return offset_;
  return zone_->get_info(floor<seconds>(t_)).offset;
}

LocalTime Time::Wall() const { return LocalTime{t_.time_since_epoch() + Offset()}; }

Time Time::Add(nanoseconds d) const {
  Time r = *this;
  r.t_ += d;
  r.set_ = true;
  return r;
}

Time Now() { return Time::Local(time_point_cast<nanoseconds>(system_clock::now())); }

// The static runs the lookup once, even with several threads calling. UTC stands in when the
// machine's zone cannot be determined.
const date::time_zone* LocalZone() {
  static const date::time_zone* z = [] {
    PrepareZoneData();
    try {
      return date::current_zone();
    } catch (...) {
      return date::locate_zone("UTC");
    }
  }();
  return z;
}

const date::time_zone* UTCZone() {
  static const date::time_zone* z = (PrepareZoneData(), date::locate_zone("UTC"));
  return z;
}

Result<const date::time_zone*> LoadZone(std::string_view name) {
  PrepareZoneData();
  try {
    // The tz library reports an unknown name by throwing; callers get an Error instead. A database
    // that cannot be read ends here too, with the same text.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return Error("unknown time zone " + std::string(name));
  }
}

namespace {
std::string format(const Time& t, bool nano) {
  if (t.IsZero()) return "0001-01-01T00:00:00Z";
  LocalTime wall = t.Wall();
  // Rounding down keeps the time of day non-negative before 1970 as well.
  auto day = floor<days>(wall);
  date::year_month_day ymd{date::local_days{day.time_since_epoch()}};
  auto tod = wall - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), int(h.count()), int(m.count()), int(s.count()));
  std::string out = buf;
  if (nano && ns != 0) {
    // Padding to nine digits keeps the leading zeros: 1500000 ns becomes .001500000, then .0015
    // once trimmed. As ns is not 0, trimming stops before the point.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(ns));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  auto off = t.Offset().count();
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first so that the divisions work on a positive number: -12600 gives
    // -03:30.
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(off / 3600),
                  static_cast<long long>((off / 60) % 60));
    out += buf;
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

std::string FormatRFC3339Nano(const Time& t) { return format(t, true); }
std::string FormatRFC3339(const Time& t) { return format(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error("parsing time \"" + std::string(s) + "\": not RFC 3339"); };
  int Y, M, D, h, m, sec;
  // The size test comes before the reads at fixed positions; 20 characters is the shortest form,
  // with no fraction and a Z.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // .25 adds 200000000 and 50000000. After nine digits scale is 0, so further ones are read
      // but dropped.
      if (scale > 0) frac += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  if (i >= s.size()) return bad();
  int offSec = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offSec = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  date::year_month_day ymd{date::year{Y}, date::month{unsigned(M)}, date::day{unsigned(D)}};
  // Month and day are bare digits until here; ok() refuses a 30 February before the date becomes a
  // day count.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  // Local time minus offset is UTC: 12:00+02:00 is 10:00Z. The sum stays in seconds because the
  // years 0 to 9999 would overflow a 64-bit count of nanoseconds.
  seconds secs = date::sys_days{ymd}.time_since_epoch() + hours{h} + minutes{m} + seconds{sec} - seconds{offSec};
  // The zero time is written as 0001-01-01T00:00:00Z and reads back as the zero time.
  if (secs == date::sys_days{date::year{1} / 1 / 1}.time_since_epoch() && frac == 0) return Time();
  // A count of nanoseconds holds the years 1678 to 2261; instants outside (a "never" of
  // 9999-12-31) saturate at that range's ends instead of wrapping around into it.
  constexpr seconds kEarliest = date::sys_days{date::year{1678} / 1 / 1}.time_since_epoch();
  constexpr seconds kLatest = date::sys_days{date::year{2262} / 1 / 1}.time_since_epoch();
  if (secs < kEarliest) return Time::Fixed(SysTime{kEarliest}, seconds{offSec});
  if (secs > kLatest) return Time::Fixed(SysTime{kLatest}, seconds{offSec});
  return Time::Fixed(SysTime{nanoseconds{secs} + nanoseconds{frac}}, seconds{offSec});
}

}  // namespace base
