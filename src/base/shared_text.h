#pragma once
// Immutable text shared by a reference count. A record field of this type takes 8 bytes instead of
// a std::string's 32, and a value that many records repeat (a content ID named by a rendition and by
// the asset list, a kind, a profile, a tag) is held once when the records are decoded through a
// TextPool. Copies share the text and may live on other threads.
#include <atomic>
#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace base {

class SharedText {
 public:
  SharedText() noexcept = default;
  SharedText(std::string_view s);  // NOLINT(google-explicit-constructor): used as a string
  SharedText(const std::string& s) : SharedText(std::string_view(s)) {}  // NOLINT(google-explicit-constructor)
  SharedText(const char* s) : SharedText(std::string_view(s)) {}         // NOLINT(google-explicit-constructor)
  SharedText(const SharedText& o) noexcept : bits_(o.bits_) {
    if (Rep* r = rep()) r->refs.fetch_add(1, std::memory_order_relaxed);
  }
  SharedText(SharedText&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
  SharedText& operator=(const SharedText& o) noexcept {
    SharedText(o).swap(*this);
    return *this;
  }
  SharedText& operator=(SharedText&& o) noexcept {
    SharedText(std::move(o)).swap(*this);
    return *this;
  }
  ~SharedText() { release(); }

  void swap(SharedText& o) noexcept { std::swap(bits_, o.bits_); }

  std::string_view view() const noexcept {
    if (bits_ & 1) return std::string_view(InlineText(), (bits_ & 0xff) >> 1);
    if (const Rep* r = rep()) return std::string_view(r->Text(), r->size);
    return {};
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }   // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view()); }

  const char* data() const noexcept { return empty() ? "" : view().data(); }
  const char* c_str() const noexcept { return data(); }  // always followed by a NUL
  size_t size() const noexcept { return view().size(); }
  size_t length() const noexcept { return size(); }
  bool empty() const noexcept { return bits_ == 0; }
  char operator[](size_t i) const noexcept { return view()[i]; }
  auto begin() const noexcept { return view().begin(); }
  auto end() const noexcept { return view().end(); }
  bool starts_with(std::string_view p) const noexcept { return view().starts_with(p); }
  bool ends_with(std::string_view p) const noexcept { return view().ends_with(p); }
  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  std::string_view substr(size_t pos, size_t n = std::string_view::npos) const { return view().substr(pos, n); }

  // Texts this short sit in the handle itself, with no block to count or share.
  static constexpr size_t kInline = 6;

  friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
    return a.bits_ == b.bits_ || a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
    return a.view() <=> b.view();
  }
  // Templates, so that comparing with a std::string, a view or a literal matches exactly here
  // instead of converting either side.
  template <class S>
  requires(std::convertible_to<const S&, std::string_view> && !std::same_as<S, SharedText>) friend bool operator==(
      const SharedText& a, const S& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <class S>
  requires(std::convertible_to<const S&, std::string_view> && !std::same_as<S, SharedText>) friend std::strong_ordering
  operator<=>(const SharedText& a, const S& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

  friend std::string operator+(const SharedText& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string a, const SharedText& b) { return std::move(a.append(b.view())); }
  friend std::string operator+(const char* a, const SharedText& b) { return std::string(a).append(b.view()); }

 private:
  struct Rep {
    std::atomic<uint32_t> refs;
    uint32_t size;
    const char* Text() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };
  static_assert(std::endian::native == std::endian::little, "the inline form keeps its length in the low byte");

  // 0: empty. Low bit set: an inline text, its length times two plus one in the low byte and
  // its bytes in the next six (the last byte stays 0, the NUL). Otherwise the address of a Rep.
  Rep* rep() const noexcept { return (bits_ & 1) ? nullptr : reinterpret_cast<Rep*>(bits_); }
  const char* InlineText() const noexcept { return reinterpret_cast<const char*>(&bits_) + 1; }
  void release() noexcept;

  uintptr_t bits_ = 0;
};

std::ostream& operator<<(std::ostream& os, const SharedText& t);

// JSON documents write it as a string.
template <class BasicJson>
void to_json(BasicJson& j, const SharedText& t) {
  j = std::string(t.view());
}

// Hands out one SharedText per distinct value for as long as it lives. Decoders of large documents
// install one (TextPool::Scope) so that repeated values share their text.
class TextPool {
 public:
  SharedText Get(std::string_view s);

  // The pool of the decode under way on this thread, if any.
  static TextPool* Current() noexcept;
  // A value from the current pool, or a text of its own when there is none.
  static SharedText Make(std::string_view s) {
    TextPool* p = Current();
    return p ? p->Get(s) : SharedText(s);
  }

  // Makes a pool current on this thread for its lifetime.
  class Scope {
   public:
    explicit Scope(TextPool& p);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    TextPool* prev_;
  };

 private:
  // Open addressing with the hash kept beside each text, so that a probe rarely reads a text it
  // does not want: a manifest asks tens of thousands of times.
  struct Slot {
    size_t hash = 0;
    SharedText text;
  };
  void grow();
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

}  // namespace base

template <>
struct std::hash<base::SharedText> {
  size_t operator()(const base::SharedText& t) const noexcept { return std::hash<std::string_view>()(t.view()); }
};

template <>
struct fmt::formatter<base::SharedText> : fmt::formatter<std::string_view> {
  auto format(const base::SharedText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
