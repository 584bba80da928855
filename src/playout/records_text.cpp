// The texts of the engine's enums, as the manifest and the plan write them.
#include <array>
#include <utility>

#include "playout/records.h"

namespace playout {

namespace {

// The entry count N is part of the type, so every table below states its size and must be resized
// along with its entries. More entries than N fail to compile, while fewer leave pairs with an
// empty text.
template <class E, size_t N>
using Texts = std::array<std::pair<E, std::string_view>, N>;

// Scans the table in order and returns kept when the value has no entry. No table lists Unknown,
// so for it the caller's own text comes back. The view points either at a literal or at whatever
// kept views, which must then outlive it.
template <class E, size_t N>
std::string_view textOf(const Texts<E, N>& texts, E value, std::string_view kept) {
  for (const auto& [v, t] : texts)
    if (v == value) return t;
  return kept;
}

// The reverse scan compares the whole text with case, so "audio" gives ItemKind::Audio but "Audio"
// gives Unknown. Each enum used here therefore needs an Unknown member.
template <class E, size_t N>
E valueOf(const Texts<E, N>& texts, std::string_view text) {
  for (const auto& [v, t] : texts)
    if (t == text) return v;
  return E::Unknown;
}

constexpr Texts<ItemKind, 3> kItemKinds{
    {{ItemKind::Audio, "audio"}, {ItemKind::Video, "video"}, {ItemKind::Image, "image"}}};
constexpr Texts<OutputKind, 2> kOutputKinds{{{OutputKind::Audio, "audio"}, {OutputKind::Display, "display"}}};
// A new role needs its entry here, or its text reads back as Unknown and its value is written as
// kept.
constexpr Texts<SlotRole, 5> kSlotRoles{{{SlotRole::Music, "music"},
                                         {SlotRole::Ad, "ad"},
                                         {SlotRole::Slide, "slide"},
                                         {SlotRole::Linked, "linked"},
                                         {SlotRole::Emergency, "emergency"}}};
constexpr Texts<LanguageMode, 3> kLanguageModes{{{LanguageMode::PrimaryOnly, "primary_only"},
                                                 {LanguageMode::Sequence, "sequence"},
                                                 {LanguageMode::Alternate, "alternate"}}};
constexpr Texts<OverlayKind, 1> kOverlayKinds{{{OverlayKind::Duck, "duck"}}};

}  // namespace

std::string_view ItemKindText(ItemKind kind, std::string_view kept) { return textOf(kItemKinds, kind, kept); }
ItemKind ItemKindOf(std::string_view text) { return valueOf(kItemKinds, text); }

std::string_view OutputKindText(OutputKind kind, std::string_view kept) { return textOf(kOutputKinds, kind, kept); }
OutputKind OutputKindOf(std::string_view text) { return valueOf(kOutputKinds, text); }

std::string_view SlotRoleText(SlotRole role, std::string_view kept) { return textOf(kSlotRoles, role, kept); }
SlotRole SlotRoleOf(std::string_view text) { return valueOf(kSlotRoles, text); }

std::string_view LanguageModeText(LanguageMode mode, std::string_view kept) {
  return textOf(kLanguageModes, mode, kept);
}
LanguageMode LanguageModeOf(std::string_view text) { return valueOf(kLanguageModes, text); }

std::string_view OverlayKindText(OverlayKind kind, std::string_view kept) { return textOf(kOverlayKinds, kind, kept); }
OverlayKind OverlayKindOf(std::string_view text) { return valueOf(kOverlayKinds, text); }

}  // namespace playout
