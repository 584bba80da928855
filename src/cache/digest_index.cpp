/*
 * Maps digests to sizes with two arrays: sorted_, searched by halving, and tail_, a short list
 * searched end to end. Set appends new digests to the tail and merges it into sorted_ once it
 * reaches kTail, so that an addition need not shift the large array. A digest sits in one of the
 * two, not in both; Set keeps that by asking Find first. There is no lock here, so callers
 * serialise access.
 */
#include "cache/digest_index.h"

#include <algorithm>

namespace cache {

namespace {

// Long enough that a download pass merges rarely, short enough to search without an order.
constexpr size_t kTail = 512;

bool before(const DigestIndex::Entry& a, const DigestIndex::Entry& b) { return a.digest < b.digest; }

}  // namespace

DigestIndex::DigestIndex(std::vector<Entry> entries) : sorted_(std::move(entries)) {
  // Stable, so equal digests keep their input order and the last of a run is the last given: sizes
  // 5 then 7 leave 7.
  std::stable_sort(sorted_.begin(), sorted_.end(), before);
  // Of equal digests the last one stays: keep the last of each run.
  auto out = sorted_.begin();
  for (auto it = sorted_.begin(); it != sorted_.end(); ++it) {
    if (std::next(it) != sorted_.end() && std::next(it)->digest == it->digest) continue;
    *out++ = *it;
  }
  sorted_.erase(out, sorted_.end());
  sorted_.shrink_to_fit();
}

const int64_t* DigestIndex::Find(const Digest& d) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), Entry{d, 0}, before);
  if (it != sorted_.end() && it->digest == d) return &it->size;
  for (const Entry& e : tail_)
    if (e.digest == d) return &e.size;
  return nullptr;
}

void DigestIndex::Set(const Digest& d, int64_t size) {
  // Overwriting the size in place keeps the order, as only digests are compared.
  if (const int64_t* held = Find(d)) {
    *const_cast<int64_t*>(held) = size;
    return;
  }
  tail_.push_back({d, size});
  if (tail_.size() >= kTail) merge();
}

int64_t DigestIndex::Erase(const Digest& d) {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), Entry{d, 0}, before);
  if (it != sorted_.end() && it->digest == d) {
    const int64_t size = it->size;
    sorted_.erase(it);
    return size;
  }
  for (auto& e : tail_) {
    if (e.digest != d) continue;
    const int64_t size = e.size;
    // The tail has no order, so its last entry fills the gap; size was read before this overwrites
    // it.
    e = tail_.back();
    tail_.pop_back();
    return size;
  }
  return -1;
}

void DigestIndex::merge() {
  std::sort(tail_.begin(), tail_.end(), before);
  std::vector<Entry> all;
  all.reserve(sorted_.size() + tail_.size());
  std::merge(sorted_.begin(), sorted_.end(), tail_.begin(), tail_.end(), std::back_inserter(all), before);
  sorted_ = std::move(all);
  tail_.clear();
}

std::vector<DigestIndex::Entry> DigestIndex::Entries() const {
  std::vector<Entry> all;
  all.reserve(Size());
  // Sorts a copy, as a const method must leave tail_ alone.
  std::vector<Entry> tail = tail_;
  std::sort(tail.begin(), tail.end(), before);
  std::merge(sorted_.begin(), sorted_.end(), tail.begin(), tail.end(), std::back_inserter(all), before);
  return all;
}

std::vector<Digest> DigestIndex::Digests() const {
  std::vector<Digest> out;
  out.reserve(Size());
  for (const Entry& e : sorted_) out.push_back(e.digest);
  for (const Entry& e : tail_) out.push_back(e.digest);
  // The boundary between the two runs, taken after the last push_back; inplace_merge needs both
  // sides sorted.
  const auto tail = out.begin() + static_cast<std::ptrdiff_t>(sorted_.size());
  std::sort(tail, out.end());
  std::inplace_merge(out.begin(), tail, out.end());
  return out;
}

bool operator==(const DigestIndex& a, const DigestIndex& b) {
  if (a.Size() != b.Size()) return false;
  // Compared in sorted form, since equal contents may be split differently between the two arrays.
  const auto ea = a.Entries(), eb = b.Entries();
  return std::equal(ea.begin(), ea.end(), eb.begin(), [](const DigestIndex::Entry& x, const DigestIndex::Entry& y) {
    return x.digest == y.digest && x.size == y.size;
  });
}

}  // namespace cache
