#pragma once
// The music rotation of one audio output during one build: the pool of playable tracks, the
// repeat memory, hourly language counts and the seeded weighted choice.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "playout/engine.h"
#include "playout/rule_index.h"
#include "playout/weight_index.h"

namespace playout {

class Rotation {
 public:
  // Builds the pool for out (warning "missing_file" for unplayable items). The input's history
  // (the plays on this output or on every output) enters the repeat memory play by play, each
  // before the first choice after its start.
  Rotation(Engine& e, Pcg rng, const Output& out);

  const std::vector<Track>& pool() const { return pool_; }
  // Pool index of the track with this item ID, or -1.
  int find(std::string_view itemID) const;
  // Notes that pool track idx started at t.
  void record(const Time& t, size_t idx);
  // The next track for a play starting at now that should end by deadline; -1 with an empty
  // pool. Draws once from the generator per choice; does not record.
  int pick(const Time& now, const Time& deadline);

 private:
  static constexpr int64_t kNever = INT64_MIN;

  // The choice through the weight index: exact when the weights are whole numbers (no quota,
  // no daypart boost in force), without scanning the whole pool, and with the tracks the repeat
  // rules keep out kept up to date play by play.
  int pickIndexed(const Time& now, const Time& deadline);
  bool indexUsable(const Time& now) const;
  void warnRelaxed(int level, const Time& now);

  // Enters the history's plays that started before now into the repeat memory.
  void catchUp(int64_t now);
  bool trackRested(size_t i, int64_t now) const;
  bool artistRested(size_t i, int64_t now) const;
  void warnOnce(const std::string& key, const char* code, const Time& at, std::string detail);

  Engine& e_;
  const Output& out_;
  Pcg rng_;
  std::vector<Track> pool_;        // sorted by item ID
  std::vector<int32_t> idOf_;      // pool index -> interned item ID
  std::vector<int32_t> artistOf_;  // pool index -> interned artist, -1 without one
  std::vector<int64_t> lastID_;    // interned item ID -> last start (ns since epoch) or kNever
  std::vector<int64_t> lastArtist_;
  std::vector<std::vector<uint32_t>> boosts_;  // pool index -> dayparts whose tags it carries
  // Per pool index, kept contiguous because every choice scans the whole pool.
  std::vector<double> baseWeight_;  // max(Weight, 1)
  std::vector<int64_t> durNS_;
  int32_t prevID_ = -1;
  bool recorded_ = false;  // a track of this plan was recorded: the history no longer sets prevID_
  std::map<int64_t, std::map<std::string, int64_t>> hourLang_;
  std::map<int64_t, int64_t> hourTotal_;
  std::set<std::string> warned_;
  struct HistoryPlay {
    int64_t at = 0;       // ns since epoch
    int track = -1;       // pool index, -1 when the item is not in the pool
    int32_t artist = -1;  // interned artist, -1 without one the library knows
  };
  std::vector<HistoryPlay> history_;   // sorted by start
  size_t historyNext_ = 0;             // the first not yet in the repeat memory
  std::vector<uint32_t> cand_, keep_;  // reused between picks
  std::vector<double> weights_;

  // For pickIndexed; valid when item IDs are unique and the weights sum exactly in a double.
  bool indexed_ = false;
  WeightIndex index_;
  std::vector<int64_t> intWeight_;
  int64_t minDur_ = 0, maxDur_ = 0;
  RuleIndex rules_;
  std::vector<uint32_t> excl_;
  std::vector<int64_t> chunkW_;
};

}  // namespace playout
