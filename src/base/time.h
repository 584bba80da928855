#pragma once
// Points in time that remember their zone (a tz database zone or a fixed offset), and RFC 3339.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace base {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using LocalTime = std::chrono::local_time<std::chrono::nanoseconds>;

class Time {
 public:
  // The zero time: no instant at all; IsZero is true and it sorts before every other time.
  Time() = default;
  static Time Utc(SysTime t) { return Fixed(t, std::chrono::seconds(0)); }
  static Time Fixed(SysTime t, std::chrono::seconds offset);
  static Time InZone(SysTime t, const date::time_zone* zone);
  // The instant shown in the machine's local zone.
  static Time Local(SysTime t);

  bool IsZero() const { return !set_; }
  SysTime Sys() const { return t_; }
  int64_t Unix() const;
  const date::time_zone* Zone() const { return zone_; }
  // Offset from UTC at this instant in this time's zone.
  std::chrono::seconds Offset() const;
  // Wall-clock reading in this time's zone.
  LocalTime Wall() const;

  Time In(const date::time_zone* zone) const { return InZone(t_, zone); }
  Time UTC() const { return Utc(t_); }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds operator-(const Time& o) const { return t_ - o.t_; }

  friend bool operator==(const Time& a, const Time& b) { return a.set_ == b.set_ && (!a.set_ || a.t_ == b.t_); }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.set_ != b.set_) return a.set_ <=> b.set_;
    return a.t_ <=> b.t_;
  }

 private:
  SysTime t_{};
  const date::time_zone* zone_ = nullptr;  // null: fixed offset_
  std::chrono::seconds offset_{0};
  bool set_ = false;
};

// The PC clock, in the local zone.
Time Now();

const date::time_zone* LocalZone();
const date::time_zone* UTCZone();
// A zone by IANA name ("Europe/Kyiv"); an error for unknown names.
Result<const date::time_zone*> LoadZone(std::string_view name);

// RFC 3339 with as many fractional digits as needed (none when zero) and "Z" for offset 0.
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with whole seconds.
std::string FormatRFC3339(const Time& t);
// Parses RFC 3339 (fractional seconds optional, "Z" or ±hh:mm); keeps the text's offset.
// 0001-01-01T00:00:00Z gives the zero time; instants outside the years 1678 to 2261 saturate.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace base
