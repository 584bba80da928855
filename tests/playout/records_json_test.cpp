/*
 * Pins the JSON form of the planning records, the texts of their enums and the configuration read
 * from settings. Encoding is compared as exact text, so key order and left-out keys count as much
 * as values. Decoding is judged by whether FromJSON yields a value and, for full records, by
 * comparing the result with the record that was encoded. Enum texts the build does not know are
 * followed through both directions, since they must come out unchanged. Settings are read with
 * other rules: a bad value there gives a default instead of a failure.
 */
#include "playout/records_json.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "testutil.h"

namespace playout {
namespace {

using namespace std::chrono;
using nlohmann::json;
using testing::T;
using testing::Zone;

// Default records show which keys are written even when empty. A campaign keeps id, advertiser,
// schedule and creatives but drops category, priority and its dates, while an item keeps
// duration_ms at 0 and an empty renditions list.
TEST(RecordsJSON, EmptyFieldsAreLeftOutWhereOptional) {
  struct Case {
    std::string got;
    std::string want;
  };
  Slot slot;
  // The zone matters for the expected text: this instant is written with +03:00, while the
  // warning's below, read without a zone, ends in Z.
  slot.Start = T("2024-06-10T08:00:00+03:00", Zone("Europe/Kyiv"));
  slot.Output = "a";
  slot.Role = SlotRole::Music;
  Output out;
  out.ID = "o";
  out.Kind = OutputKind::Audio;
  Warning w;
  w.Code = "no_music";
  w.At = T("2024-06-10T08:00:00Z");
  // linked_to appears as -1 on an unlinked slot because 0 is a valid slot index. Boost is a
  // floating-point number, so it is written as 0.0.
  const Case cases[] = {
      {ToJSON(Item{}).dump(), R"({"id":"","title":"","kind":"","role":"","duration_ms":0,"renditions":[]})"},
      {ToJSON(Campaign{}).dump(), R"({"id":"","advertiser":"","schedule":{"type":""},"creatives":[]})"},
      {ToJSON(Creative{}).dump(), R"({"target":"","variants":[]})"},
      {ToJSON(LanguagePolicy{}).dump(), R"({"primary":"","mode":"","pause_between":0})"},
      {ToJSON(out).dump(), R"({"id":"o","kind":"audio"})"},
      {ToJSON(slot).dump(),
       R"({"start":"2024-06-10T08:00:00+03:00","duration_ms":0,"output":"a","role":"music","linked_to":-1})"},
      {ToJSON(w).dump(), R"({"code":"no_music","at":"2024-06-10T08:00:00Z"})"},
      {ToJSON(Timeline{}).dump(), R"({"slots":[],"overlays":[],"warnings":[]})"},
      {ToJSON(Daypart{}).dump(), R"({"from":"","to":"","tags":[],"boost":0.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsJSON, FullRecordsInKeyOrderAndBack) {
  auto kyiv = Zone("Europe/Kyiv");
  Campaign c;
  c.ID = "c1";
  c.Advertiser = "acme";
  c.Category = "food";
  c.Priority = 5;
  // The quarter second and the offset must both survive, written as .25 without trailing zeros.
  c.Starts = T("2024-06-10T08:00:00.25+03:00", kyiv);
  c.Ends = T("2024-07-01T00:00:00Z");
  c.Schedule = {.Type = "every",
                .Times = {"08:00"},
                .EveryMinutes = 60,
                .PerHour = 2,
                .PerDay = 3,
                .From = "09:00",
                .To = "18:00",
                .Days = {1, 7},
                .Hard = true};
  // Artist is empty on purpose: the expected text has no "artist" key although every other text of
  // the item is there. KindText stays empty because it only serves kinds the build does not know.
  Item v{.ID = "v1",
         .Title = "Spot",
         .Artist = "",
         .Lang = "uk",
         .Kind = ItemKind::Video,
         .KindText = "",
         .Role = "ad",
         .DurationMS = 15000,
         .HasAudio = true,
         .Tags = {"x"},
         .Weight = 2,
         .Renditions = {{.Profile = "video-720p", .Asset = "ab", .Orientation = "landscape", .DurationMS = 15001}}};
  c.Creatives = {{.Target = OutputKind::Display, .TargetText = "", .Weight = 3, .Variants = {v}}};

  auto j = ToJSON(c);
  EXPECT_EQ(
      j.dump(),
      R"({"id":"c1","advertiser":"acme","category":"food","priority":5,)"
      R"("starts":"2024-06-10T08:00:00.25+03:00","ends":"2024-07-01T00:00:00Z",)"
      R"("schedule":{"type":"every","times":["08:00"],"every_minutes":60,"per_hour":2,"per_day":3,)"
      R"("from":"09:00","to":"18:00","days":[1,7],"hard":true},)"
      R"("creatives":[{"target":"display","weight":3,"variants":[{"id":"v1","title":"Spot","lang":"uk",)"
      R"("kind":"video","role":"ad","duration_ms":15000,"has_audio":true,"tags":["x"],"weight":2,)"
      R"("renditions":[{"profile":"video-720p","asset":"ab","orientation":"landscape","duration_ms":15001}]}]}]})");
  Campaign back;
  // Parsing the dumped text, not passing j on directly, makes the round trip cover the written
  // form as well.
  ASSERT_TRUE(FromJSON(json::parse(j.dump()), back).has_value());
  EXPECT_EQ(back, c);

  LanguagePolicy p{.Primary = "uk",
                   .Extra = {"ru"},
                   .Mode = LanguageMode::Sequence,
                   .ModeText = "",
                   .PauseBetween = milliseconds(800)};
  // pause_between is written in nanoseconds: 800 ms times 1,000,000 is 800000000.
  EXPECT_EQ(ToJSON(p).dump(), R"({"primary":"uk","extra":["ru"],"mode":"sequence","pause_between":800000000})");
  LanguagePolicy pb;
  ASSERT_TRUE(FromJSON(json::parse(ToJSON(p).dump()), pb).has_value());
  EXPECT_EQ(pb, p);

  // Nearly every field differs from its default, so a key missed by the encoder or the decoder
  // makes the comparison fail. RoleText is left empty because the role is known.
  Slot s{.Start = T("2024-06-10T08:00:00Z"),
         .DurationMS = 1,
         .Output = "o",
         .Role = SlotRole::Ad,
         .RoleText = "",
         .ItemID = "i",
         .Title = "t",
         .Lang = "uk",
         .Profile = "audio-x",
         .Asset = "a",
         .Campaign = "c",
         .Block = 2,
         .Hard = true,
         .Truncated = true,
         .LinkedTo = 4};
  Slot sb;
  ASSERT_TRUE(FromJSON(json::parse(ToJSON(s).dump()), sb).has_value());
  EXPECT_EQ(sb, s);
}

TEST(RecordsJSON, DecodingIsStrictOnTypes) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Unknown keys are skipped, and null is accepted for a text, a list or an element of a list. A
  // value of the wrong type fails the whole record, however close it is: 1.5 is no integer, 1 is
  // no boolean and "5" is no number.
  const Case cases[] = {
      {R"({"id":"a","unknown":{"x":1},"artist":null,"renditions":null})", true},
      {R"({"id":"a","renditions":[null,{"profile":"audio-x"}]})", true},
      {R"({"id":5})", false},
      {R"({"duration_ms":"5"})", false},
      {R"({"duration_ms":1.5})", false},
      {R"({"has_audio":1})", false},
      {R"({"tags":"rock"})", false},
      {R"({"tags":["rock",1]})", false},
      {R"({"renditions":{}})", false},
      {R"({"renditions":[{"duration_ms":true}]})", false},
      {R"([])", false},
  };
  for (const auto& c : cases) {
    Item it;
    EXPECT_EQ(FromJSON(json::parse(c.text), it).has_value(), c.ok) << c.text;
  }
  // The same strictness must reach nested values: one text among the days, or one number among the
  // variants, fails the campaign. The record is reused between calls, so after a failure nothing
  // is read from it.
  Campaign c;
  EXPECT_FALSE(FromJSON(json::parse(R"({"schedule":{"days":[1,"2"]}})"), c).has_value());
  EXPECT_FALSE(FromJSON(json::parse(R"({"starts":"yesterday"})"), c).has_value());
  EXPECT_FALSE(FromJSON(json::parse(R"({"creatives":[{"variants":[5]}]})"), c).has_value());
  // The first instant of year 1 stands for an unset time, so it must read back as zero.
  ASSERT_TRUE(FromJSON(json::parse(R"({"starts":"0001-01-01T00:00:00Z","schedule":null})"), c).has_value());
  EXPECT_TRUE(c.Starts.IsZero());
  std::vector<Item> items;
  // A list of records needs a JSON array; a single object is not taken as a list of one.
  EXPECT_FALSE(FromJSON(json::parse(R"({"id":"a"})"), items).has_value());
  ASSERT_TRUE(FromJSON(json::parse(R"([{"id":"a"},{"id":"b"}])"), items).has_value());
  EXPECT_EQ(items.size(), 2u);
  Slot s;
  ASSERT_TRUE(FromJSON(json::parse(R"({"role":"music"})"), s).has_value());
  // A missing linked_to must leave -1. Falling back to 0 would link the slot to the first one in
  // the timeline.
  EXPECT_EQ(s.LinkedTo, -1);
}

// Each enum's texts both ways; a text this build does not know (or none) reads as Unknown, whose
// text is the one kept beside it.
TEST(RecordTexts, MapBothWaysAndKeepUnknown) {
  struct Case {
    std::string_view text;
    std::function<std::string_view(std::string_view)> roundTrip;
    bool known;
  };
  // Pairs a parser with its writer and turns Unknown into "?". Without that check, a known text
  // that the parser wrongly reads as Unknown would be harder to tell from one that is properly
  // refused.
  auto via = [](auto of, auto textOf) {
    return [of, textOf](std::string_view t) {
      auto v = of(t);
      return v == decltype(v)::Unknown ? std::string_view("?") : textOf(v, "?");
    };
  };
  auto items = via(ItemKindOf, ItemKindText);
  auto outputs = via(OutputKindOf, OutputKindText);
  auto roles = via(SlotRoleOf, SlotRoleText);
  auto modes = via(LanguageModeOf, LanguageModeText);
  auto overlays = via(OverlayKindOf, OverlayKindText);
  // The same text may be known to one enum and not to another: "video" is an item kind but no
  // output kind. Case counts too, so "Music" is not the role "music".
  const Case cases[] = {
      {"audio", items, true},     {"video", items, true},     {"image", items, true},    {"hologram", items, false},
      {"audio", outputs, true},   {"display", outputs, true}, {"video", outputs, false}, {"", outputs, false},
      {"music", roles, true},     {"ad", roles, true},        {"slide", roles, true},    {"linked", roles, true},
      {"emergency", roles, true}, {"jingle", roles, false},   {"Music", roles, false},   {"primary_only", modes, true},
      {"sequence", modes, true},  {"alternate", modes, true}, {"shuffle", modes, false}, {"duck", overlays, true},
      {"fade", overlays, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.text), c.known ? c.text : "?") << c.text;
  EXPECT_EQ(OutputKindText(OutputKind::Unknown), "");
  // The second argument is used for Unknown only. A known role ignores it and gives its own text,
  // so a stale kept text cannot override the enum.
  EXPECT_EQ(SlotRoleText(SlotRole::Unknown, "jingle"), "jingle");
  EXPECT_EQ(SlotRoleText(SlotRole::Ad, "jingle"), "ad");
}

// A value a newer server sends is planned as unknown and written back as it came.
TEST(RecordsJSON, UnknownEnumTextsSurviveARoundTrip) {
  struct Case {
    std::string_view what;
    std::string text;
    std::function<std::string(const json&)> roundTrip;
  };
  // Each call decodes into a fresh copy of the record. The three results tell the stages apart: a
  // failed decode, a text wrongly recognised, or the encoded record. Only the last can equal the
  // case's text.
  auto back = [](auto record, auto unknown) {
    return [record, unknown](const json& j) -> std::string {
      auto r = record;
      if (!FromJSON(j, r)) return "decode failed";
      if (!unknown(r)) return "known";
      return ToJSON(r).dump();
    };
  };
  // The texts hold just the keys the encoder writes for such a record, in its order, as the
  // comparison is on text. The parsed json type sorts its keys, so the order in the result comes
  // from ToJSON alone.
  const Case cases[] = {
      {"item kind", R"({"id":"i","title":"t","kind":"hologram","role":"ad","duration_ms":1,"renditions":[]})",
       back(Item{}, [](const Item& r) { return r.Kind == ItemKind::Unknown; })},
      {"creative target", R"({"target":"hologram","variants":[]})",
       back(Creative{}, [](const Creative& r) { return r.Target == OutputKind::Unknown; })},
      {"language mode", R"({"primary":"uk","mode":"shuffle","pause_between":0})",
       back(LanguagePolicy{}, [](const LanguagePolicy& r) { return r.Mode == LanguageMode::Unknown; })},
      {"output kind", R"({"id":"o","kind":"hologram"})",
       back(Output{}, [](const Output& r) { return r.Kind == OutputKind::Unknown; })},
      {"slot role", R"({"start":"2024-06-10T08:00:00Z","duration_ms":1,"output":"o","role":"jingle","linked_to":-1})",
       back(Slot{}, [](const Slot& r) { return r.Role == SlotRole::Unknown; })},
      {"overlay kind", R"({"output":"o","kind":"fade","start":"2024-06-10T08:00:00Z","duration_ms":1,"cause":0})",
       back(Overlay{}, [](const Overlay& r) { return r.Kind == OverlayKind::Unknown; })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.roundTrip(json::parse(c.text)), c.text) << c.what;
}

TEST(ConfigFromSettings, ReadingRules) {
  // With null in place of settings, each value is the default, and these are the numbers the cases
  // below fall back to.
  Config d = ConfigFromSettings(json());
  EXPECT_EQ(d.Open, "08:00");
  EXPECT_EQ(d.Close, "22:00");
  EXPECT_EQ(d.TrackRepeat, hours(6));
  EXPECT_EQ(d.ArtistRepeat, minutes(30));
  EXPECT_EQ(d.SoftTolerance, seconds(180));
  EXPECT_EQ(d.MaxAdBlock, seconds(120));
  EXPECT_EQ(d.ImageDuration, seconds(10));
  EXPECT_EQ(d.Language.Primary, "");
  EXPECT_EQ(d.Language.Mode, LanguageMode::PrimaryOnly);
  EXPECT_EQ(d.Language.PauseBetween, milliseconds(800));
  EXPECT_TRUE(d.Language.Extra.empty());
  EXPECT_TRUE(d.MusicQuota.empty());
  EXPECT_TRUE(d.MusicExclude.empty());
  // Settings that are not an object count as no settings at all.
  EXPECT_EQ(ConfigFromSettings(json::array({1, 2})), d);

  // The keys are flat names with a dot inside, not nested objects.
  auto cfg = [](const char* text) { return ConfigFromSettings(json::parse(text)); };
  // Fractions are cut towards zero: 2.7 hours gives 2 and -1.9 gives -1, where rounding down would
  // give -2.
  EXPECT_EQ(cfg(R"({"rotation.track_repeat_hours":2.7})").TrackRepeat, hours(2));
  EXPECT_EQ(cfg(R"({"rotation.track_repeat_hours":-1.9})").TrackRepeat, hours(-1));
  // A text or null is treated like a missing key and gives the default of 6 hours, even when the
  // text looks like a number.
  EXPECT_EQ(cfg(R"({"rotation.track_repeat_hours":"2"})").TrackRepeat, hours(6));
  EXPECT_EQ(cfg(R"({"rotation.track_repeat_hours":null})").TrackRepeat, hours(6));
  // Zero is a real setting and must not be mistaken for a missing one. Negative numbers are kept
  // too, as the image duration of -5 below shows.
  EXPECT_EQ(cfg(R"({"rotation.artist_repeat_minutes":0})").ArtistRepeat, Duration(0));
  EXPECT_EQ(cfg(R"({"rotation.soft_slot_tolerance_s":60})").SoftTolerance, seconds(60));
  EXPECT_EQ(cfg(R"({"rotation.max_ad_block_s":0})").MaxAdBlock, Duration(0));
  EXPECT_EQ(cfg(R"({"display.image_duration_s":-5})").ImageDuration, seconds(-5));
  EXPECT_EQ(cfg(R"({"language.pause_between_ms":1500.9})").Language.PauseBetween, milliseconds(1500));
  // A number too large for the duration type stops at its maximum instead of overflowing.
  EXPECT_EQ(cfg(R"({"rotation.track_repeat_hours":1e300})").TrackRepeat, Duration::max());
  // An empty opening time falls back to the default just as a number does.
  EXPECT_EQ(cfg(R"({"hours.open":""})").Open, "08:00");
  EXPECT_EQ(cfg(R"({"hours.open":8})").Open, "08:00");
  // A closing time earlier than the opening time is kept, since such a day runs past midnight.
  EXPECT_EQ(cfg(R"({"hours.open":"07:30","hours.close":"02:00"})").Close, "02:00");
  EXPECT_EQ(cfg(R"({"language.primary":"uk","language.mode":"sequence"})").Language.Mode, LanguageMode::Sequence);
  // Elements that are not texts are dropped one by one and the rest keep their order, whereas a
  // value that is no list at all gives an empty one.
  EXPECT_EQ(cfg(R"({"language.extra":["ru",5,"en"]})").Language.Extra, (std::vector<std::string>{"ru", "en"}));
  EXPECT_TRUE(cfg(R"({"language.extra":"ru"})").Language.Extra.empty());
}

}  // namespace
}  // namespace playout
