/*
 * Cuts the pool into chunks and answers how many tracks of a chunk fit into a given time and what
 * they weigh together. build must run first and again after any change of weights or lengths,
 * since the sums are fixed there.
 */
#include "playout/weight_index.h"

#include <algorithm>
#include <numeric>

namespace playout {

void WeightIndex::build(const std::vector<int64_t>& weights, const std::vector<int64_t>& lengths) {
  size_ = weights.size();
  sorted_.assign(size_, 0);
  sums_.assign(size_, 0);
  total_.clear();
  std::vector<size_t> order;
  for (size_t b = 0; b < size_; b += kChunk) {
    size_t e = std::min(size_, b + kChunk);
    order.resize(e - b);
    std::iota(order.begin(), order.end(), b);
    std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return lengths[x] < lengths[y]; });
    int64_t run = 0;
    for (size_t k = 0; k < order.size(); ++k) {
      sorted_[b + k] = lengths[order[k]];
      // sums_ runs beside sorted_ and restarts in each chunk, so FitWeight needs no subtraction.
      run += weights[order[k]];
      sums_[b + k] = run;
    }
    total_.push_back(run);
  }
}

size_t WeightIndex::FitCount(size_t c, int64_t room) const {
  auto first = sorted_.begin() + std::ptrdiff_t(begin(c)), last = sorted_.begin() + std::ptrdiff_t(end(c));
  // upper_bound includes equal lengths: for 10, 20, 20, 30 and room 20 the count is 3.
  return size_t(std::upper_bound(first, last, room) - first);
}

int64_t WeightIndex::FitWeight(size_t c, int64_t room) const {
  size_t n = FitCount(c, room);
  return n == 0 ? 0 : sums_[begin(c) + n - 1];
}

}  // namespace playout
