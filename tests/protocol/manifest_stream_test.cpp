// The manifest decoder reads the text straight into the records; it must accept, refuse and
// explain exactly as the decoders over a parsed tree do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/manifest.h"
#include "protocol/tree_decode.h"

namespace protocol {
namespace {

// Equal results: the same manifest (by its full encoding) or the same error text.
void expectSame(std::string_view doc) {
  // Caps what a failure prints: kFull alone runs far past 300 characters, and substr shortens the
  // count by itself for shorter documents, the empty one included.
  SCOPED_TRACE(std::string(doc.substr(0, 300)));
  auto got = DecodeManifest(doc);
  auto want = reference::TreeDecode(doc);
  // The message is built only when the assertion fails, which means one decoder accepted and the
  // other refused. If got holds a manifest then want holds the error, and the reverse, so error()
  // is called on the side that has one.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? want.error().Text() : got.error().Text());
  if (want) {
    EXPECT_EQ(EncodeManifest(*got), EncodeManifest(*want));
    EXPECT_EQ(got->Settings.Dump(), want->Settings.Dump());
  } else {
    EXPECT_EQ(got.error().Text(), want.error().Text());
  }
}

// Besides filling the records this holds what the decoders must cope with: nulls inside lists and
// maps, a list given as null, a player_id in capitals and braces, a zone_id as a URN, and a
// setting of 18446744073709551615 (2^64-1, too big for a signed 64-bit integer).
const char kFull[] = R"({
  "player_id":"{6F1C1B8E-4A5E-4C55-9F57-1A2B3C4D5E6F}","zone_id":"urn:uuid:11111111-2222-4333-8444-555555555555",
  "country":"UA","timezone":"Europe/Kyiv",
  "settings":{"z.last":[1,{"b":null,"a":[true,1.5,-3,18446744073709551615]}],"audio.volume":55,"a.first":"x"},
  "outputs":[{"id":"main","kind":"display","width":1920,"height":1080,"orientation":"landscape",
              "max_profile":"video-1080p","video_sound_policy":"duck_music"},null],
  "endpoints":["wss://s/agent/ws",null],
  "music":[{"id":"m1","title":"T","artist":"A","lang":"uk","kind":"audio","role":"music","duration_ms":1000,
            "has_audio":true,"tags":["calm",null],"weight":3,"extra":{"deep":[[{}]]},
            "renditions":[{"profile":"audio-128k","asset":"aa","orientation":"","duration_ms":1000},null]},null],
  "slides":[{"id":"s1","kind":"image","renditions":null}],
  "campaigns":[{"id":"c1","advertiser":"x","category":"food","priority":2,"starts":"2024-01-01T00:00:00+02:00",
                "ends":"0001-01-01T00:00:00Z",
                "schedule":{"type":"per_hour","times":["10:00"],"every_minutes":5,"per_hour":2,"per_day":9,
                            "from":"08:00","to":"20:00","days":[1,null,7],"hard":true},
                "creatives":[{"target":"audio","weight":2,"variants":[{"id":"v1","lang":"en"}]},null]}],
  "emergency":[{"id":"e1","renditions":[{"asset":"ee","duration_ms":5}]}],
  "assets":[{"sha256":"aa","size":10,"mime":"audio/mpeg"},null],
  "agent":{"version":"2.0.0","files":{"linux-amd64":{"url":"https://s/a","sha256":"bb","size":1,"sig":"c2ln"},
                                       "windows-amd64":null}},
  "unknown":{"ignored":[1,2,{"x":"y"}]}})";

// No outcome is written beside a case: TreeDecode supplies it, whether a manifest or an error
// text. Adding a case takes only the document, and a rule changed in one decoder must change in
// the other for this test to pass.
TEST(ManifestStream, AgreesWithTheTreeDecoders) {
  // Some numbers sit on type limits: 9223372036854775808 is one more than a signed 64-bit integer
  // holds, while -9223372036854775808 is the smallest it holds; 1e999 is beyond a double.
  const char* docs[] = {
      kFull,
      "{}",
      R"({"music":null,"settings":null,"agent":null,"zone_id":"","player_id":null})",
      // Wrong types in every place, one at a time.
      "[]",
      "null",
      "7",
      R"("m")",
      R"({"player_id":42})",
      R"({"player_id":"nope"})",
      R"({"zone_id":"nope"})",
      R"({"zone_id":[]})",
      R"({"country":1})",
      R"({"timezone":{}})",
      R"({"settings":[]})",
      R"({"settings":"x"})",
      R"({"outputs":{}})",
      R"({"outputs":[1]})",
      R"({"outputs":[{"width":1.5}]})",
      R"({"outputs":[{"width":9223372036854775808}]})",
      R"({"outputs":[{"height":-9223372036854775808}]})",
      R"({"endpoints":[1]})",
      R"({"endpoints":"x"})",
      R"({"endpoints":[[]]})",
      R"({"music":{}})",
      R"({"music":[[]]})",
      R"({"music":["x"]})",
      R"({"music":[{"id":1}]})",
      R"({"music":[{"id":"m","renditions":{}}]})",
      R"({"music":[{"renditions":[7]}]})",
      R"({"music":[{"renditions":[{"duration_ms":"1"}]}]})",
      R"({"music":[{"tags":"x"}]})",
      R"({"music":[{"tags":[1]}]})",
      R"({"music":[{"has_audio":1}]})",
      R"({"music":[{"weight":true}]})",
      R"({"slides":[{"kind":false}]})",
      R"({"emergency":"none"})",
      R"({"campaigns":[{"id":"c","schedule":{"per_hour":"2"}}]})",
      R"({"campaigns":[{"schedule":[]}]})",
      R"({"campaigns":[{"schedule":{"days":[1.5]}}]})",
      R"({"campaigns":[{"schedule":{"days":{}}}]})",
      R"({"campaigns":[{"schedule":{"days":[18446744073709551615]}}]})",
      R"({"campaigns":[{"starts":"yesterday"}]})",
      R"({"campaigns":[{"ends":5}]})",
      R"({"campaigns":[{"creatives":[{"variants":{}}]}]})",
      R"({"campaigns":[{"creatives":[{"variants":[{"id":2}]}]}]})",
      R"({"assets":[{"size":"10"}]})",
      R"({"assets":{}})",
      R"({"agent":[]})",
      R"({"agent":1})",
      R"({"agent":{"files":[]}})",
      R"({"agent":{"files":{"x":1}}})",
      R"({"agent":{"version":1,"files":{"x":{"size":"big"}}}})",
      // Several faults: each record reports its fields in its own order, a list its first bad
      // element, a map the bad entry whose key sorts first.
      R"({"assets":{},"music":{},"player_id":1,"agent":[],"settings":1})",
      R"({"assets":{},"music":{},"player_id":1,"agent":[]})",
      R"({"music":[{"renditions":7,"id":1},{"id":2}],"slides":7})",
      R"({"agent":{"files":{"z":{"size":"1"},"a":{"url":1},"m":[]}}})",
      R"({"campaigns":[{"creatives":[{"variants":[{"weight":"x"}]}],"schedule":{"hard":1},"id":5}]})",
      // A key given twice counts with its last value only.
      R"({"music":1,"music":[{"id":"m2"}]})",
      R"({"music":[{"id":"m1"}],"music":{}})",
      R"({"music":[{"id":"m1"}],"music":null})",
      R"({"player_id":"6F1C1B8E-4A5E-4C55-9F57-1A2B3C4D5E6F","player_id":""})",
      R"({"settings":{"a":1,"a":{"b":2}},"settings":{"c":3,"b":1}})",
      R"({"agent":{"files":{"x":{"size":"1"},"x":{"size":1}}}})",
      R"({"agent":{"files":{"x":{"size":1},"x":[]}}})",
      R"({"music":[{"id":1,"id":"ok","tags":[1],"tags":["a"]}]})",
      R"({"campaigns":[{"schedule":{"hard":1},"schedule":{"hard":true}}]})",
      // Syntax errors win over type errors.
      R"({"music":[)",
      R"({"player_id":1,)",
      R"({"a":1} x)",
      "",
      "{\"music\":\"\x01\"}",
      R"({"n":1e999})",
  };
  // Turning a const char* into a string_view measures up to the first NUL, so a document holding a
  // NUL byte cannot be tested from this table.
  for (const char* d : docs) expectSame(d);
}

TEST(ManifestStream, RefusesNestingBeyondTheLimitAndNULBytes) {
  // Builds a document exactly depth levels deep: the outer object and the settings object are two
  // of them, and depth - 2 arrays around the 1 make up the rest. For 256 that is 254 arrays. A
  // depth below 2 would wrap in the cast to size_t.
  auto nested = [](int depth) {
    return R"({"settings":{"x":)" + std::string(static_cast<size_t>(depth - 2), '[') + "1" +
           std::string(static_cast<size_t>(depth - 2), ']') + "}}";
  };
  auto deepest = DecodeManifest(nested(256));
  ASSERT_TRUE(deepest) << deepest.error().Text();
  // Dump gives the settings object alone: 254 opening and 254 closing brackets plus seven other
  // characters, 515 together. The full size shows that no level was dropped.
  EXPECT_EQ(deepest->Settings.Dump().size(), 2u * 254 + 7);  // {"x":[[...1...]]}
  for (int depth : {257, 60000}) {
    auto m = DecodeManifest(nested(depth));
    ASSERT_FALSE(m) << depth;
    EXPECT_EQ(m.error().Text(), "json: nesting deeper than 256 levels");
  }
  // Deep nesting in a skipped member counts all the same.
  std::string skipped = R"({"unknown":)" + std::string(60000, '[') + std::string(60000, ']') + "}";
  EXPECT_FALSE(DecodeManifest(skipped));
  // The tree parser has to refuse excess depth as well, or the two decoders would disagree; 300
  // arrays with no object around them are enough.
  EXPECT_FALSE(base::json::Parse(std::string(300, '[') + std::string(300, ']')));

  // Adding '\0' as a char to a std::string keeps it as a byte, with the text after it. The JSON
  // before it is 16 characters long, so the NUL sits at offset 16, counted from zero. A reader
  // that stopped at the NUL would take the document for complete.
  std::string withNul = std::string(R"({"country":"UA"})") + '\0' + "garbage";
  auto nul = DecodeManifest(withNul);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "json: NUL byte at offset 16");
  EXPECT_FALSE(base::json::Parse(withNul));
}

// A content ID named by renditions and by the asset list is held once, and so is a value that
// every item repeats; two decodes share nothing.
TEST(ManifestStream, RepeatedValuesShareOneText) {
  const std::string id(64, 'a');
  const std::string doc = R"({"music":[
    {"id":"m1","kind":"audio","tags":["background"],"renditions":[{"profile":"audio-128k","asset":")" +
                          id + R"("}]},
    {"id":"m2","kind":"audio","tags":["background"],"renditions":[{"profile":"audio-128k","asset":")" +
                          id + R"("}]}],
    "assets":[{"sha256":")" +
                          id + R"(","size":1,"mime":"audio/mpeg"}]})";
  auto m = DecodeManifest(doc);
  ASSERT_TRUE(m) << m.error().Text();
  const auto& a = m->Music[0];
  const auto& b = m->Music[1];
  // data() compares addresses, not letters: equal pointers mean that both fields view the same
  // stored text, which comparing the contents would not show.
  EXPECT_EQ(a.Renditions[0].Asset.data(), b.Renditions[0].Asset.data());
  EXPECT_EQ(a.Renditions[0].Asset.data(), m->Assets[0].SHA256.data());
  EXPECT_EQ(a.Renditions[0].Profile.data(), b.Renditions[0].Profile.data());
  EXPECT_EQ(a.Tags[0].data(), b.Tags[0].data());
  auto again = DecodeManifest(doc);
  ASSERT_TRUE(again);
  // m must still be alive here. Were it destroyed first, the second decode could get the same
  // memory back and the addresses could match with nothing shared.
  EXPECT_NE(again->Assets[0].SHA256.data(), m->Assets[0].SHA256.data());
  EXPECT_EQ(again->Assets[0].SHA256, m->Assets[0].SHA256);
}

}  // namespace
}  // namespace protocol
