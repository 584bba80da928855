#pragma once
// Integer weights of the music pool in chunks of pool order, each chunk's lengths sorted with
// running weight sums, so that the weight of the tracks that end by a deadline is found per
// chunk by a binary search instead of a scan of every track.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace playout {

class WeightIndex {
 public:
  static constexpr size_t kChunk = 128;

  void build(const std::vector<int64_t>& weights, const std::vector<int64_t>& lengths);

  size_t chunks() const { return total_.size(); }
  size_t begin(size_t c) const { return c * kChunk; }
  size_t end(size_t c) const { return std::min(size_, (c + 1) * kChunk); }
  int64_t total(size_t c) const { return total_[c]; }
  // Weight and number of the chunk's tracks whose length is at most room.
  int64_t FitWeight(size_t c, int64_t room) const;
  size_t FitCount(size_t c, int64_t room) const;

 private:
  size_t size_ = 0;
  std::vector<int64_t> sorted_;  // lengths, sorted within each chunk
  std::vector<int64_t> sums_;    // running weight over sorted_ within each chunk
  std::vector<int64_t> total_;
};

}  // namespace playout
