#pragma once
// Which language variants of an ad creative an occurrence plays, and which encoded file of an
// item suits an output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "playout/records.h"

namespace playout {

// The variants to play for occurrence number `occurrence` of a campaign, in play order; empty
// when none fits the policy.
std::vector<const Item*> variantsFor(const Creative& creative, int64_t occurrence, const LanguagePolicy& policy);

// Pixel height of a "video-<height>p…" profile; 0 when it carries none.
int64_t profileHeight(std::string_view profile);

// The best playable rendition of item on out, or null. Points into item.
const Rendition* renditionFor(const std::optional<AssetSet>& available, const Item& item, const Output& out);

}  // namespace playout
