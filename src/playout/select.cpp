/*
 * Picks what an ad occurrence plays and which file of an item an output gets. variantsFor sorts a
 * creative's variants by language and walks the policy's languages, falling back to a variant
 * without language. renditionFor drops files that are not available or do not suit the output,
 * then ranks the rest, using profileHeight both for the limit and for the ranking. Both return
 * pointers into their arguments, which must outlive the result.
 */
#include "playout/select.h"

#include "playout/calendar.h"

#include <algorithm>
#include <limits>
#include <map>

namespace playout {

namespace {

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool suits(const Item& item, const Rendition& r, const Output& out, int64_t maxHeight) {
  if (out.Kind == OutputKind::Audio) return item.Kind == ItemKind::Audio && hasPrefix(r.Profile, "audio-");
  if (out.Kind == OutputKind::Display) {
    if (item.Kind == ItemKind::Video && hasPrefix(r.Profile, "video-"))
      return maxHeight <= 0 || profileHeight(r.Profile) <= maxHeight;
    return item.Kind == ItemKind::Image && hasPrefix(r.Profile, "image-");
  }
  return false;
}

}  // namespace

std::vector<const Item*> variantsFor(const Creative& creative, int64_t occurrence, const LanguagePolicy& policy) {
  std::map<std::string_view, const Item*> byLang;
  const Item* neutral = nullptr;
  for (const auto& v : creative.Variants) {
    if (v.Lang.empty()) {
      if (!neutral) neutral = &v;
    } else {
      byLang.emplace(v.Lang, &v);  // the first of each language wins
    }
  }
  auto find = [&](std::string_view lang) -> const Item* {
    auto it = byLang.find(lang);
    return it == byLang.end() ? nullptr : it->second;
  };
  // The languages in play order, the primary one first and not repeated if Extra names it too.
  std::vector<std::string_view> langs;
  if (!policy.Primary.empty()) langs.push_back(policy.Primary);
  for (const auto& x : policy.Extra)
    if (x != policy.Primary) langs.push_back(x);

  auto primary = [&]() -> const Item* { return policy.Primary.empty() ? nullptr : find(policy.Primary); };
  if (policy.Mode == LanguageMode::Sequence) {
    std::vector<const Item*> out;
    for (auto l : langs)
      if (const Item* v = find(l)) out.push_back(v);
    if (!out.empty()) return out;
  } else if (policy.Mode == LanguageMode::Alternate) {
    if (!langs.empty()) {
      auto n = int64_t(langs.size());
      // The double modulo keeps the index in range for negative numbers: with n = 3, occurrence -1
      // gives -1, then 2, then 2. A language without a variant falls through to the primary one.
      if (const Item* v = find(langs[size_t(((occurrence % n) + n) % n)])) return {v};
    }
    if (const Item* v = primary()) return {v};
  } else {
    if (const Item* v = primary()) return {v};
  }
  if (neutral) return {neutral};
  // Without a primary language, the variant whose language sorts first is taken, so the choice
  // does not hang on the order of the variants.
  if (policy.Primary.empty() && !byLang.empty()) return {byLang.begin()->second};
  return {};
}

int64_t profileHeight(std::string_view profile) {
  if (!hasPrefix(profile, "video-")) return 0;
  // "video-1080p30" becomes "1080p30", then "1080". Without a 'p' the whole rest is read, and text
  // that is no number gives 0.
  auto rest = profile.substr(6);
  rest = rest.substr(0, rest.find('p'));
  int64_t h = 0;
  return readInt(rest, h) ? h : 0;
}

bool AssetSet::contains(std::string_view id) const {
  if (!digests_.empty()) {
    // The binary search needs digests_ in ascending order. An ID that is no digest, or is not
    // found there, is still looked up among the names.
    if (auto d = base::DigestOf(id); d && std::binary_search(digests_.begin(), digests_.end(), *d)) return true;
  }
  return !names_.empty() && names_.contains(std::string(id));
}

const Rendition* renditionFor(const std::optional<AssetSet>& available, const Item& item, const Output& out) {
  int64_t maxHeight = out.Kind == OutputKind::Display ? profileHeight(out.MaxProfile) : 0;
  const Rendition* best = nullptr;
  bool bestOriented = false;
  int64_t bestHeight = 0;
  for (const auto& r : item.Renditions) {
    // With no set given, availability is not checked; an empty set, by contrast, rules out every
    // rendition.
    if (r.Asset.empty() || (available && !available->contains(r.Asset))) continue;
    if (!suits(item, r, out, maxHeight)) continue;
    bool oriented = !out.Orientation.empty() && r.Orientation == out.Orientation;
    int64_t height = profileHeight(r.Profile);
    // Ordered by orientation, then larger height, then profile text; the first of equals stays.
    bool better = !best || (oriented != bestOriented ? oriented
                            : height != bestHeight   ? height > bestHeight
                                                     : r.Profile < best->Profile);
    if (better) {
      best = &r;
      bestOriented = oriented;
      bestHeight = height;
    }
  }
  return best;
}

}  // namespace playout
