/*
 * Checks the digest index by comparing it with simpler models: a std::map driven through the same
 * random steps, and small indexes built in different ways. The map test ends by comparing the
 * sorted entries and then looking up the whole key range, absent digests included.
 */
#include "cache/digest_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace cache {
namespace {

Digest digest(int n) { return *base::DigestOf(base::Sha256Hex(std::to_string(n))); }

// The index against a plain map through additions past several merges of its tail, changes,
// and removals from the sorted part and from the tail.
TEST(DigestIndex, AgreesWithAMapThroughMergesChangesAndRemovals) {
  // The fixed seed repeats the same steps on each run. With 3000 steps over 2000 keys, many
  // digests are set again or erased while present.
  DigestIndex idx;
  std::map<Digest, int64_t> want;
  std::mt19937 rng(7);
  for (int n = 0; n < 3000; ++n) {
    const Digest d = digest(static_cast<int>(rng() % 2000));
    switch (rng() % 4) {
      case 0:
        // Erase returns the old size, or -1 if absent; contains is asked first because want[d]
        // would insert.
        EXPECT_EQ(idx.Erase(d), want.contains(d) ? want[d] : -1);
        want.erase(d);
        break;
      default:
        idx.Set(d, n);
        want[d] = n;
    }
  }
  ASSERT_EQ(idx.Size(), want.size());
  auto entries = idx.Entries();
  ASSERT_EQ(entries.size(), want.size());
  auto it = want.begin();
  for (const auto& e : entries) {
    EXPECT_EQ(e.digest, it->first);
    EXPECT_EQ(e.size, it->second);
    ++it;
  }
  for (int n = 0; n < 2000; ++n) {
    const int64_t* size = idx.Find(digest(n));
    ASSERT_EQ(size != nullptr, want.contains(digest(n))) << n;
    if (size) {
      EXPECT_EQ(*size, want[digest(n)]);
    }
  }
  EXPECT_EQ(idx.Digests().size(), want.size());
}

TEST(DigestIndex, BuiltFromAnyOrderTheLastSizeOfADigestCounts) {
  DigestIndex a({{digest(2), 20}, {digest(1), 10}, {digest(2), 21}});
  ASSERT_EQ(a.Size(), 2u);
  EXPECT_EQ(*a.Find(digest(2)), 21);
  DigestIndex b;
  b.Set(digest(1), 10);
  b.Set(digest(2), 21);
  EXPECT_EQ(a, b);
  b.Set(digest(2), 22);
  EXPECT_FALSE(a == b);
  // Restores equality, so the third digest is the only difference.
  b.Set(digest(2), 21);
  b.Set(digest(3), 30);
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace cache
