#pragma once
// The cache's files by digest: a sorted array, and a short unsorted tail of the latest additions
// that is merged into it when it grows. A hash table of 40,000 digests took twice the memory, and
// 40,000 allocations to read the saved index back at a start.
#include <cstdint>
#include <vector>

#include "base/crypto.h"

namespace cache {

using Digest = base::ContentDigest;

class DigestIndex {
 public:
  struct Entry {
    Digest digest{};
    int64_t size = 0;
  };

  DigestIndex() = default;
  // Any order; of a digest named twice, the last size counts.
  explicit DigestIndex(std::vector<Entry> entries);

  // The size held for d, or null.
  const int64_t* Find(const Digest& d) const;
  void Set(const Digest& d, int64_t size);
  // The size it held, or -1 when it held none.
  int64_t Erase(const Digest& d);
  size_t Size() const { return sorted_.size() + tail_.size(); }
  // Every entry, sorted by digest.
  std::vector<Entry> Entries() const;
  std::vector<Digest> Digests() const;
  template <class F>
  void ForEach(F f) const {
    for (const Entry& e : sorted_) f(e);
    for (const Entry& e : tail_) f(e);
  }

  friend bool operator==(const DigestIndex& a, const DigestIndex& b);

 private:
  void merge();

  std::vector<Entry> sorted_;
  std::vector<Entry> tail_;  // unsorted; never a digest that sorted_ holds
};

}  // namespace cache
