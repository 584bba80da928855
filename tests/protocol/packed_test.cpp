#include "protocol/packed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace protocol {
namespace {

// A manifest with every part, unknown kinds, times with their offsets, and settings whose
// numbers differ only in kind.
Manifest everyPart() {
  auto m = DecodeManifest(R"({
    "player_id":"6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f","zone_id":"00000000-0000-4000-8000-000000000001",
    "country":"UA","timezone":"Europe/Kyiv",
    "settings":{"audio.volume":55,"audio.gain":-3,"duck.level":0.25,"big":18446744073709551615,
                "on":true,"off":false,"none":null,"list":[1,"two",[3]],"nested":{"b":1,"a":2}},
    "outputs":[{"id":"main","kind":"audio","video_sound_policy":"duck_music"},
               {"id":"wall","kind":"hologram","width":1920,"height":1080,"orientation":"landscape","max_profile":"hd"}],
    "endpoints":["wss://s/agent/ws","wss://t/agent/ws"],
    "music":[{"id":"m1","title":"Один","artist":"A","lang":"uk","kind":"audio","role":"x","duration_ms":1000,
              "has_audio":true,"tags":["calm","morning"],"weight":3,
              "renditions":[{"profile":"audio-128k","asset":"aa11aa11aa11aa11","duration_ms":1000},
                            {"profile":"audio-64k","asset":"bb22","orientation":"any","duration_ms":-1}]},
             {"id":"m2","kind":"smell","renditions":[]}],
    "slides":[{"id":"s1","kind":"image","renditions":[{"profile":"hd","asset":"cc33"}]}],
    "campaigns":[{"id":"c1","advertiser":"x","category":"food","priority":-2,
                  "starts":"2026-03-01T00:00:00+02:00","ends":"2026-04-01T00:00:00Z",
                  "schedule":{"type":"every","times":["10:00","11:30"],"every_minutes":15,"per_hour":2,"per_day":9,
                              "from":"09:00","to":"18:00","days":[1,3,7],"hard":true},
                  "creatives":[{"target":"audio","weight":2,"variants":[{"id":"v1","lang":"uk","renditions":[]}]},
                               {"target":"hologram","variants":[]}]}],
    "emergency":[{"id":"e1","kind":"audio","renditions":[{"profile":"audio-128k","asset":"aa11aa11aa11aa11"}]}],
    "assets":[{"sha256":"aa11aa11aa11aa11","size":10,"mime":"audio/mpeg"},{"sha256":"bb22","size":20,"mime":"audio/mpeg"},
              {"sha256":"cc33","size":30,"mime":"image/png"}],
    "agent":{"version":"2.0.0","files":{"linux-amd64":{"url":"https://s/a","sha256":"bb","size":1,"sig":"c2ln"},
                                          "windows-amd64":{"url":"https://s/b","sha256":"cc","size":2,"sig":"c2lo"}}}})");
  EXPECT_TRUE(m) << m.error().Text();
  return m ? *m : Manifest{};
}

TEST(PackedManifest, ReadsBackAsTheDecodedManifest) {
  for (const Manifest& m : {everyPart(), Manifest{}}) {
    auto back = UnpackManifest(PackManifest(m, "1.2.3"), "1.2.3");
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, m);
    // What equality does not see: a time's offset, and a number's kind.
    ASSERT_EQ(back->Campaigns.size(), m.Campaigns.size());
    for (size_t i = 0; i < m.Campaigns.size(); ++i) {
      EXPECT_EQ(base::FormatRFC3339(back->Campaigns[i].Starts), base::FormatRFC3339(m.Campaigns[i].Starts));
      EXPECT_EQ(base::FormatRFC3339(back->Campaigns[i].Ends), base::FormatRFC3339(m.Campaigns[i].Ends));
    }
    EXPECT_EQ(back->Settings.Dump(), m.Settings.Dump());
    for (const auto& [k, v] : m.Settings.Value().items()) EXPECT_EQ(back->Settings.Value()[k].type(), v.type()) << k;
  }
}

// A content ID named by renditions and by the asset list is one text after reading, as after the
// text's decode.
TEST(PackedManifest, RepeatedTextsAreSharedAgain) {
  auto back = UnpackManifest(PackManifest(everyPart(), "s"), "s");
  ASSERT_TRUE(back);
  const char* rendition = back->Music[0].Renditions[0].Asset.data();
  EXPECT_EQ(back->Assets[0].SHA256.data(), rendition);
  EXPECT_EQ(back->Emergency[0].Renditions[0].Asset.data(), rendition);
  EXPECT_EQ(back->Music[0].Renditions[0].Profile.data(), back->Emergency[0].Renditions[0].Profile.data());
}

// Anything but this build's whole packed form is refused, never read as a manifest in part, and
// never read out of bounds.
TEST(PackedManifest, OtherBuildsAndDamageAreRefused) {
  const std::string packed = PackManifest(everyPart(), "1.2.3");
  EXPECT_FALSE(UnpackManifest(packed, "1.2.4"));
  EXPECT_FALSE(UnpackManifest(packed, ""));
  EXPECT_FALSE(UnpackManifest("", "1.2.3"));
  EXPECT_FALSE(UnpackManifest(EncodeManifest(everyPart()), "1.2.3"));
  EXPECT_FALSE(UnpackManifest(packed + "x", "1.2.3"));
  for (size_t n = 0; n < packed.size(); ++n) EXPECT_FALSE(UnpackManifest(packed.substr(0, n), "1.2.3")) << n;
  // A changed byte either fails or gives some manifest; it never crashes the reader.
  for (size_t i = 0; i < packed.size(); ++i) {
    for (char c : {'\0', '\x7f', '\xff'}) {
      std::string bad = packed;
      bad[i] = c;
      (void)UnpackManifest(bad, "1.2.3");
    }
  }
}

}  // namespace
}  // namespace protocol
