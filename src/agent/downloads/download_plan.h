#pragma once
// The download loop's decisions, pure and with the time passed in: which missing files to fetch
// in which order, whether the download window is open, and the limits the settings set.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/time.h"
#include "protocol/types.h"

namespace base {
class AnyJSON;
}
namespace date {
class time_zone;
}
namespace protocol {
struct Manifest;
}

namespace agent {

struct EmergencyEntry;

// One missing file of the plan. Lower prio is sooner; urgent files (prio below 3) are fetched at
// any hour, the others only inside the download window.
struct Download {
  protocol::Asset asset;
  int prio = 5;
  bool urgent = false;
  friend bool operator==(const Download&, const Download&) = default;
};

inline constexpr int kPlayableSlides = 5;  // fewer playable slides than this: slides are urgent
inline constexpr int kPlayableMusic = 30;  // fewer playable music items than this: music is urgent

// The files of m's asset list that cached lacks, in download order: emergency files (0),
// campaigns starting within 24 hours of now (1), slides and music while too few are playable (2),
// campaigns starting later (3), slides (4), music and everything else (5). A file named by
// several rows takes the lowest number; equal numbers keep the list's order. An asset listed
// twice is planned once.
std::vector<Download> plan(const base::Time& now, const protocol::Manifest& m,
                           const std::unordered_set<std::string>& cached);

// The number of distinct files m's asset list names.
size_t listedAssets(const protocol::Manifest& m);

// Minutes since midnight of "H:M" (hours 0 to 24, minutes 0 to 59, so "24:00" is 1440).
std::optional<int> hhmm(std::string_view text);

struct Window {
  bool inside = true;
  base::Time opensAt;  // outside only: the window's next start, in zone
};
// Whether now lies in the daily download window of settings, read in zone (null: UTC). A missing
// or invalid end, or equal ends, mean no window: always inside. A window whose start is after its
// end spans midnight.
Window downloadWindow(const base::AnyJSON& settings, const date::time_zone* zone, const base::Time& now);

// "network.max_kbps": its integer part, 0 when missing (0 or less: no limit).
int64_t maxKbps(const base::AnyJSON& settings);
// "cache.max_gb": its integer part times 2^30 bytes (64 GiB when missing), saturating.
int64_t cacheLimit(const base::AnyJSON& settings);

// The files collection must keep: every file m lists (null: no manifest) and every file of the
// stored emergency pool.
std::unordered_set<std::string> keep(const protocol::Manifest* m, const std::vector<EmergencyEntry>& pool);

}  // namespace agent
