/*
 * Checks the choices made for a single creative or item: which language variants one occurrence
 * plays, which rendition suits an output, and whether an asset is at hand. The asset set feeds the
 * rendition choice, which yields a null pointer when nothing fits. Most tests are tables whose
 * failure messages carry the row's index or text, so rows can be added without new code.
 */
#include "playout/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "base/crypto.h"

#include "fixture.h"

namespace playout {
namespace {

using namespace testing;

// Joins the languages in playing order and shows a neutral variant as "-". That keeps "a neutral
// variant was chosen" apart from "nothing was chosen", which is the empty text.
std::string langs(const std::vector<const Item*>& v) {
  std::string s;
  for (const Item* i : v) s += (s.empty() ? "" : ",") + (i->Lang.empty() ? std::string("-") : i->Lang.str());
  return s;
}

Item variant(const std::string& lang) { return Spot("v-" + lang, "audio", 1000, lang); }

// When no wanted language is present, the neutral variant is used, and without one the result is
// empty. With no primary and no extras, the ru and en creative gives en although ru is listed
// first.
TEST(VariantsFor, LanguagePolicies) {
  Creative ukRuNeutral = Made("audio", {variant("uk"), variant("ru"), variant("")});
  Creative ruEn = Made("audio", {variant("ru"), variant("en")});
  Creative ruEnNeutral = Made("audio", {variant("ru"), variant("en"), variant("")});
  auto policy = [](std::string primary, std::vector<std::string> extra, std::string mode) {
    return LanguagePolicy{
        .Primary = primary, .Extra = extra, .Mode = LanguageModeOf(mode), .ModeText = "", .PauseBetween = {}};
  };
  struct Case {
    const Creative* c;
    LanguagePolicy p;
    int64_t occurrence;
    const char* want;
  };
  // Alternation steps through the primary and the extras by occurrence. With uk, ru, en: 0 gives
  // uk, 1 gives ru, 2 is en's turn but has no variant and falls back to uk, 3 starts again at uk
  // and 4 gives ru. A primary repeated among the extras counts once, so uk with {uk, ru} has two
  // turns and occurrence 1 is already ru.
  const Case cases[] = {
      {&ukRuNeutral, policy("uk", {"ru", "en"}, "sequence"), 0, "uk,ru"},
      {&ukRuNeutral, policy("uk", {"ru", "en"}, "alternate"), 0, "uk"},
      {&ukRuNeutral, policy("uk", {"ru", "en"}, "alternate"), 1, "ru"},
      {&ukRuNeutral, policy("uk", {"ru", "en"}, "alternate"), 2, "uk"},
      {&ukRuNeutral, policy("uk", {"ru", "en"}, "alternate"), 3, "uk"},
      {&ukRuNeutral, policy("uk", {"ru", "en"}, "alternate"), 4, "ru"},
      {&ukRuNeutral, policy("uk", {}, "primary_only"), 0, "uk"},
      {&ukRuNeutral, policy("de", {}, "whatever"), 0, "-"},
      {&ruEn, policy("uk", {}, "primary_only"), 0, ""},
      {&ruEn, policy("uk", {}, "sequence"), 0, ""},
      {&ruEn, policy("uk", {}, "alternate"), 0, ""},
      {&ruEnNeutral, policy("uk", {}, "primary_only"), 0, "-"},
      {&ruEnNeutral, policy("uk", {}, "sequence"), 0, "-"},
      {&ruEn, policy("", {}, "primary_only"), 0, "en"},
      {&ruEn, policy("", {"ru"}, "sequence"), 0, "ru"},
      {&ukRuNeutral, policy("uk", {"uk", "ru"}, "alternate"), 0, "uk"},
      {&ukRuNeutral, policy("uk", {"uk", "ru"}, "alternate"), 1, "ru"},
      {&ukRuNeutral, policy("uk", {"uk", "ru"}, "alternate"), 2, "uk"},
      {&ukRuNeutral, policy("uk", {"uk", "ru"}, "sequence"), 0, "uk,ru"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(langs(variantsFor(*c.c, c.occurrence, c.p)), c.want) << "case " << i;
  }
}

TEST(ProfileHeight, Texts) {
  // The height is the run of digits right after "video-" and ends at the first other character, so
  // "720p30" is 720 and the "p" may be missing. No digits, or another prefix, gives 0.
  const std::pair<const char*, int64_t> cases[] = {
      {"video-1080p", 1080},
      {"video-720p30", 720},
      {"video-hd", 0},
      {"audio-128k", 0},
      {"video-480", 480},
      {"video-", 0},
      {"video-p", 0},
      {"image-1080p", 0},
      {"video-20000000000000000000p", 0},  // too large for 64 bits, not wrapped around
  };
  for (const auto& [p, h] : cases) EXPECT_EQ(profileHeight(p), h) << p;
}

TEST(RenditionFor, KindsHeightsOrientationAndCache) {
  Item video = Spot("v", "video", 1000);
  // The 2160p rendition has no asset, so it must lose although it is the tallest.
  video.Renditions = {{.Profile = "video-1080p", .Asset = "a1080", .Orientation = "landscape", .DurationMS = 0},
                      {.Profile = "video-720p", .Asset = "a720", .Orientation = "landscape", .DurationMS = 0},
                      {.Profile = "video-480p", .Asset = "a480", .Orientation = "portrait", .DurationMS = 0},
                      {.Profile = "video-2160p", .Asset = "", .Orientation = "landscape", .DurationMS = 0}};
  Item audio = Music("m", 1000);
  // Listed with b first, so that picking audio-a shows the list order does not decide.
  audio.Renditions = {{.Profile = "audio-b", .Asset = "b", .Orientation = "", .DurationMS = 0},
                      {.Profile = "audio-a", .Asset = "a", .Orientation = "", .DurationMS = 0}};
  Output screen = Out("d", "display");
  Output small = screen;
  small.MaxProfile = "video-720p";
  Output portrait = screen;
  portrait.Orientation = "portrait";
  Output speaker = Out("a", "audio");
  std::optional<AssetSet> all;  // no cache: every asset counts
  std::optional<AssetSet> no1080 = AssetSet(std::unordered_set<std::string>{"a720", "a480", "a", "b"});
  // An empty set differs from no set: here no asset counts, so nothing can be chosen.
  std::optional<AssetSet> none = AssetSet(std::unordered_set<std::string>{});
  struct Case {
    const Item* item;
    const Output* out;
    const std::optional<AssetSet>* avail;
    const char* want;  // profile, or "" for none
  };
  // The tallest rendition within the output's limit wins, and the next one down steps in when its
  // asset is not at hand. The portrait screen takes the 480p portrait over taller landscape ones.
  // Speakers get audio only, and screens get none.
  const Case cases[] = {
      {&video, &screen, &all, "video-1080p"},
      {&video, &small, &all, "video-720p"},
      {&video, &screen, &no1080, "video-720p"},
      {&video, &portrait, &all, "video-480p"},
      {&video, &speaker, &all, ""},
      {&audio, &speaker, &all, "audio-a"},
      {&audio, &screen, &all, ""},
      {&audio, &speaker, &none, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Rendition* r = renditionFor(*c.avail, *c.item, *c.out);
    EXPECT_EQ(r ? r->Profile : "", c.want) << "case " << i;
  }
  Item image = Spot("i", "image", 0);
  EXPECT_NE(renditionFor(all, image, screen), nullptr);
  EXPECT_EQ(renditionFor(all, image, speaker), nullptr);
}

// The cache's digests answer for content IDs only, as the cache holds nothing else.
TEST(AssetSet, DigestsAnswerForTheContentIDsTheyName) {
  std::vector<base::ContentDigest> sorted;
  for (const char* text : {"a", "b", "c"}) sorted.push_back(*base::DigestOf(base::Sha256Hex(text)));
  // The digests are handed over in ascending order, which need not be the order of the texts they
  // were made from.
  std::sort(sorted.begin(), sorted.end());
  const AssetSet cached(sorted);
  const struct {
    std::string id;
    bool present;
  } cases[] = {
      {base::Sha256Hex("a"), true}, {base::Sha256Hex("c"), true}, {base::Sha256Hex("d"), false}, {"", false},
      {"not-a-digest", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cached.contains(c.id), c.present) << c.id;
  // IDs are compared exactly: the same digest in capitals is not the ID of a cached asset.
  std::string upper = base::Sha256Hex("a");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(cached.contains(upper));
  EXPECT_FALSE(AssetSet(std::vector<base::ContentDigest>{}).contains(base::Sha256Hex("a")));
}

}  // namespace
}  // namespace playout
