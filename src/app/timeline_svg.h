#pragma once
// The day's timeline drawn as an SVG picture: a lane per output across the opening hours.
#include <string>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "playout/records.h"

namespace app {

// What the picture shows beside the timeline itself.
struct DayPicture {
  std::vector<playout::Output> outputs;   // a lane each, in this order
  const date::time_zone* zone = nullptr;  // the store's zone: hour ticks and times (null: UTC)
  base::Time now;                         // the instant the plan is made for
  base::Time open, close;                 // today's opening hours; zero when unknown
  // The digests in the cache; null counts every file as present.
  const std::unordered_set<std::string>* cached = nullptr;
};

// The picture of tl: slots as blocks coloured by role (alternate shades tell neighbours apart),
// duck overlays over the music they lower, the slots on air at now outlined, slots whose file is
// not cached hatched, warnings marked where they happen on their output's lane (or listed below
// the lanes), hour ticks in the store's zone, a legend, and a tooltip (<title>) per block.
std::string DrawTimeline(const playout::Timeline& tl, const DayPicture& pic);

}  // namespace app
