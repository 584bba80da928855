#pragma once
// Small helpers for the engine's tests: instants from RFC 3339 texts, zones by name.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <string>

#include "base/time.h"

namespace playout::testing {

inline const date::time_zone* Zone(const std::string& name) {
  auto z = base::LoadZone(name);
  EXPECT_TRUE(z.has_value()) << name;
  return z ? *z : base::UTCZone();
}

// The instant of an RFC 3339 text, shown in zone (or in the text's own offset without one).
inline base::Time T(const std::string& text, const date::time_zone* zone = nullptr) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  if (!t) return {};
  return zone ? t->In(zone) : *t;
}

inline std::string S(const base::Time& t) { return base::FormatRFC3339Nano(t); }

}  // namespace playout::testing
