/*
 * Stores immutable text in one word, either inline or as a pointer to a counted block, and keeps a
 * hash table that returns the same block for equal longer texts. A thread-local pointer, set and
 * restored by Scope, tells Make which table to use.
 */
#include "base/shared_text.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace base {

SharedText::SharedText(std::string_view s) {
  if (s.empty()) return;
  if (s.size() <= kInline) {
    std::memcpy(reinterpret_cast<char*>(&bits_) + 1, s.data(), s.size());
    // "abc" gives a low byte of 3 * 2 + 1 = 7.
    bits_ |= (s.size() << 1) | 1;
    return;
  }
  if (s.size() >= std::numeric_limits<uint32_t>::max()) throw std::length_error("SharedText: text too long");
  void* mem = ::operator new(sizeof(Rep) + s.size() + 1);
  Rep* r = new (mem) Rep{1, static_cast<uint32_t>(s.size())};
  char* text = reinterpret_cast<char*>(r + 1);
  s.copy(text, s.size());
  text[s.size()] = '\0';
  bits_ = reinterpret_cast<uintptr_t>(r);
}

void SharedText::release() noexcept {
  Rep* r = rep();
  // fetch_sub returns the old count, so 1 means this was the last holder.
  if (r && r->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    r->~Rep();
    ::operator delete(r);
  }
  bits_ = 0;
}

std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

SharedText TextPool::Get(std::string_view s) {
  if (s.size() <= SharedText::kInline) return SharedText(s);
  // At most half the slots are used, so the probe always meets a free one. This also allocates the
  // table on first use, before the mask is taken.
  if (2 * (used_ + 1) > slots_.size()) grow();
  const size_t h = std::hash<std::string_view>()(s);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.text.empty()) {
      slot = Slot{h, SharedText(s)};
      ++used_;
      return slot.text;
    }
    if (slot.hash == h && slot.text.view() == s) return slot.text;
  }
}

void TextPool::grow() {
  // The slot count stays a power of two, as the mask requires.
  std::vector<Slot> old(std::max<size_t>(1024, slots_.size() * 2));
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (Slot& slot : old) {
    if (slot.text.empty()) continue;
    size_t i = slot.hash & mask;
    while (!slots_[i].text.empty()) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
  }
}

namespace {
thread_local TextPool* current = nullptr;
}

TextPool* TextPool::Current() noexcept { return current; }

TextPool::Scope::Scope(TextPool& p) : prev_(current) { current = &p; }
// Restoring the previous pool lets scopes nest.
TextPool::Scope::~Scope() { current = prev_; }

}  // namespace base
