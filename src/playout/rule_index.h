#pragma once
// Which tracks of a music pool the repeat rules keep out, kept up to date play by play, with the
// weight they hold in each chunk of the weight index. A choice then costs what changed since the
// last one (plays that came in, rests that ended), not the size of the library.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

namespace playout {

class RuleIndex {
 public:
  // artistOf: per track its interned artist or -1; weights per track; gaps in nanoseconds (0 or
  // less: the rule keeps nothing out); chunk: the weight index's chunk size.
  void init(std::vector<int32_t> artistOf, size_t artists, const std::vector<int64_t>& weights, int64_t trackGap,
            int64_t artistGap, size_t chunk);

  // The track, or a track of the artist, started at `at` (ns since the epoch).
  void TrackPlayed(size_t track, int64_t at);
  void ArtistPlayed(int32_t artist, int64_t at);
  // Lets back the tracks whose rest has ended by now.
  void expire(int64_t now);

  // Level 1 keeps out what either rule does, level 2 what the track rule does.
  bool out(int level, size_t track) const {
    return level == 1 ? why_[track] != 0 : level == 2 && (why_[track] & kTrack);
  }
  size_t count(int level) const { return level == 1 ? out1_ : level == 2 ? out2_ : 0; }
  int64_t ChunkWeight(int level, size_t chunk) const { return level == 1 ? w1_[chunk] : level == 2 ? w2_[chunk] : 0; }
  // Every track either rule keeps out, in no order.
  const std::vector<uint32_t>& OutTracks() const { return list_; }

 private:
  static constexpr uint8_t kTrack = 1, kArtist = 2;
  using Event = std::pair<int64_t, uint32_t>;  // (when the rest ends, track or artist)
  using Queue = std::priority_queue<Event, std::vector<Event>, std::greater<Event>>;

  void set(size_t track, uint8_t why);

  std::vector<int32_t> artistOf_;
  std::vector<std::vector<uint32_t>> tracksOf_;  // per artist
  std::vector<int64_t> weight_;
  int64_t trackGap_ = 0, artistGap_ = 0;
  size_t chunk_ = 1;
  std::vector<int64_t> lastTrack_, lastArtist_;  // latest start, INT64_MIN for none
  std::vector<uint8_t> why_;                     // per track: kTrack | kArtist
  std::vector<uint8_t> artistOut_;
  size_t out1_ = 0, out2_ = 0;
  std::vector<int64_t> w1_, w2_;  // per chunk
  std::vector<uint32_t> list_;
  std::vector<int64_t> pos_;  // per track, its place in list_ or -1
  Queue trackRests_, artistRests_;
};

}  // namespace playout
