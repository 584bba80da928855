#include "playout/music.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "fixture.h"
#include "playout/calendar.h"

namespace playout {
namespace {

using namespace testing;
using namespace std::chrono;

Input shop(std::vector<Item> music, const std::string& open = "08:00", const std::string& close = "22:00") {
  Input in = Day();
  in.Config.Open = open;
  in.Config.Close = close;
  in.Outputs = {Out("a", "audio")};
  in.Music = std::move(music);
  return in;
}

std::vector<std::string> ids(const std::vector<Slot>& slots, size_t n) {
  std::vector<std::string> r;
  for (size_t i = 0; i < slots.size() && i < n; ++i) r.push_back(slots[i].ItemID);
  return r;
}

TEST(Music, SingleTrackRepeatsWithOneRelaxedWarningPerHour) {
  Timeline tl = Build(shop({Music("only", 600000)}));
  auto slots = SlotsOf(tl, "a");
  ASSERT_EQ(slots.size(), 84u);  // 14 hours of 10-minute plays, back to back
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].ItemID, "only");
    EXPECT_EQ(slots[i].Start, slots[0].Start.Add(minutes(10) * int(i)));
  }
  auto relaxed = WarningsOf(tl, "rotation_relaxed");
  ASSERT_EQ(relaxed.size(), 14u);
  EXPECT_EQ(Clock(relaxed[0].At), "08:10:00");  // the first choice needs no relaxation
  EXPECT_EQ(Clock(relaxed[1].At), "09:00:00");
  EXPECT_EQ(relaxed[0].Detail, "not enough music for the repeat rules: some repeats are allowed");
}

// A track of unknown or tiny length is left out with a warning naming it; the rest of the rotation
// fills the day and every hourly spot plays.
TEST(Music, TrackWithoutUsableLengthIsLeftOut) {
  for (int64_t len : {int64_t(0), int64_t(1), int64_t(999)}) {
    SCOPED_TRACE(len);
    Input in = shop({Music("a", 200000), Music("b", 200000), Music("c", 200000), Music("odd", len)});
    Campaign spot = Fixed("spot", {}, {Made("audio", {Spot("s", "audio", 30000)})});
    spot.Schedule.Type = "every";
    spot.Schedule.EveryMinutes = 60;
    in.Campaigns = {spot};
    Timeline tl = Build(in);
    auto slots = SlotsOf(tl, "a");
    for (size_t i = 1; i < slots.size(); ++i) ASSERT_EQ(slots[i - 1].End(), slots[i].Start) << "gap at " << i;
    ASSERT_FALSE(slots.empty());
    EXPECT_EQ(Clock(slots.front().Start), "08:00:00");
    EXPECT_EQ(Clock(slots.back().End()), "22:00:00");
    for (const auto& s : slots) EXPECT_NE(s.ItemID, "odd");
    EXPECT_EQ(std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.Role == SlotRole::Ad; }), 14);
    EXPECT_TRUE(WarningsOf(tl, "ad_dropped").empty());
    auto bad = WarningsOf(tl, "bad_length");
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0].Output, "a");
    EXPECT_EQ(bad[0].Detail, len == 0 ? "track odd has no known length and is skipped"
                                      : "track odd is shorter than a second and is skipped");
  }
}

TEST(Music, OneTrackListedTwiceStillFillsTheDay) {
  Timeline tl = Build(shop({Music("only", 600000), Music("only", 600000)}));
  auto slots = SlotsOf(tl, "a");
  ASSERT_EQ(slots.size(), 84u);
  EXPECT_EQ(slots.back().End(), T("2024-06-10T22:00:00+03:00"));
}

TEST(Music, ArtistRuleDropsBeforeTrackRule) {
  // c played an hour ago: the track rule keeps it out at level 2, so after a and b (one artist)
  // the second choice is made at level 2 and can only be the other of the two.
  for (uint64_t seed = 0; seed < 20; ++seed) {
    Input in = shop({Music("a", 180000, "X"), Music("b", 180000, "X"), Music("c", 180000, "X")});
    in.Seed = seed;
    in.History = {Play{.ItemID = "c", .Artist = "X", .At = T("2024-06-10T07:00:00+03:00"), .Output = ""}};
    auto slots = SlotsOf(Build(in), "a");
    ASSERT_GE(slots.size(), 2u);
    EXPECT_NE(slots[0].ItemID, "c");
    EXPECT_NE(slots[1].ItemID, "c") << seed;
    EXPECT_NE(slots[1].ItemID, slots[0].ItemID);
  }
}

TEST(Music, NoTrackRuleStillAvoidsThePreviousTrack) {
  Input in = shop({Music("a", 180000, "X"), Music("b", 180000, "X")});
  in.Config.TrackRepeat = Duration(0);
  in.Config.ArtistRepeat = Duration(0);
  Timeline tl = Build(in);
  auto slots = SlotsOf(tl, "a");
  for (size_t i = 1; i < slots.size(); ++i) ASSERT_NE(slots[i].ItemID, slots[i - 1].ItemID) << i;
  EXPECT_TRUE(WarningsOf(tl, "rotation_relaxed").empty());
}

// A shop open around the clock with three tracks relaxes the repeat rules all day; the history
// carried from one day's plan into the next still keeps the next day's first track from being
// the one that played last.
TEST(Music, PreviousTrackRuleHoldsAcrossTheDayBoundary) {
  for (int day = 1; day <= 28; ++day) {
    SCOPED_TRACE(day);
    char date[32];
    std::snprintf(date, sizeof date, "2024-06-%02dT12:00:00+03:00", day);
    Input in = shop({Music("a", 180000), Music("b", 200000), Music("c", 220000)}, "00:00", "00:00");
    in.Day = addDays(T(date, in.Location), -1);
    auto yesterday = SlotsOf(Build(in), "a");
    ASSERT_FALSE(yesterday.empty());
    for (const auto& s : yesterday)
      in.History.push_back(Play{.ItemID = s.ItemID, .Artist = "", .At = s.Start, .Output = s.Output});
    in.Day = T(date, in.Location);
    auto today = SlotsOf(Build(in), "a");
    ASSERT_FALSE(today.empty());
    EXPECT_EQ(today.front().Start, yesterday.back().End());
    EXPECT_NE(today.front().ItemID, yesterday.back().ItemID);
  }
}

// A rotation over uk tracks of weight 1 and en tracks of a weight so large that an unrestricted
// choice is en.
struct Quota : ::testing::Test {
  Input in = shop({});
  Output out = Out("a", "audio");
  void SetUp() override {
    for (int i = 0; i < 4; ++i) {
      in.Music.push_back(Music("uk" + std::to_string(i), 60000, "", "uk"));
      in.Music.push_back(Music("en" + std::to_string(i), 60000, "", "en"));
      in.Music.back().Weight = 1000000000;
    }
    in.Config.TrackRepeat = Duration(0);
    in.Config.ArtistRepeat = Duration(0);
  }
  Time at(const std::string& hhmm) { return T("2024-06-10T" + hhmm + ":00+03:00", in.Location); }
  std::string lang(Rotation& rot, int idx) { return idx < 0 ? "none" : rot.pool()[size_t(idx)].item->Lang; }
};

TEST_F(Quota, HalfAnHourInOneLanguage) {
  in.Config.MusicQuota = {{"uk", 0.5}};
  struct Case {
    std::vector<std::string> before;  // tracks already started this hour
    const char* want;
  };
  const Case cases[] = {
      {{}, "uk"},
      {{"uk0"}, "en"},
      {{"uk0", "en0"}, "uk"},
      {{"uk0", "en0", "uk1"}, "en"},
  };
  for (const auto& c : cases) {
    Engine e(in);
    Rotation rot(e, e.rng("a"), out);
    for (const auto& id : c.before) rot.record(at("10:05"), size_t(rot.find(id)));
    EXPECT_EQ(lang(rot, rot.pick(at("10:30"), at("22:00"))), c.want) << c.before.size();
  }
}

TEST_F(Quota, LanguagesInByteOrderAndShortfallOncePerHour) {
  in.Config.MusicQuota = {{"uk", 0.5}, {"de", 0.5}, {"ab", 0.1}};
  in.Music.push_back(Music("ab0", 60000, "", "ab"));
  Engine e(in);
  Rotation rot(e, e.rng("a"), out);
  // ab and de are both behind: ab sorts first and is served.
  EXPECT_EQ(lang(rot, rot.pick(at("10:00"), at("22:00"))), "ab");
  rot.record(at("10:00"), size_t(rot.find("ab0")));
  // ab is no longer behind (1 < 0.2 is false); de has no music, so uk is next.
  EXPECT_EQ(lang(rot, rot.pick(at("10:01"), at("22:00"))), "uk");
  EXPECT_EQ(lang(rot, rot.pick(at("10:02"), at("22:00"))), "uk");
  // A new hour: ab is behind again, but its only track was the previous one.
  EXPECT_EQ(lang(rot, rot.pick(at("11:00"), at("22:00"))), "uk");
  auto shortfall = WarningsOf(e.tl, "quota_shortfall");
  ASSERT_EQ(shortfall.size(), 3u);  // once per language and hour
  EXPECT_EQ(shortfall[0].Detail, "no available songs in de for the hourly quota");
  EXPECT_EQ(shortfall[0].Output, "a");
  EXPECT_EQ(Clock(shortfall[0].At), "10:01:00");
  EXPECT_EQ(shortfall[1].Detail, "no available songs in ab for the hourly quota");
  EXPECT_EQ(Clock(shortfall[1].At), "11:00:00");
  EXPECT_EQ(shortfall[2].Detail, "no available songs in de for the hourly quota");
}

TEST(Music, SoftBlockStartsEarlyRatherThanLate) {
  Campaign soft = Fixed("c", {"12:00"}, {Made("audio", {Spot("s", "audio", 30000)})});
  struct Case {
    const char* name;
    std::vector<Item> music;
    const char* firstItem;
    const char* blockAt;
  };
  const Case cases[] = {
      {"a short track fits the tolerance", {Music("long", 360000), Music("short", 240000)}, "short", "12:02:00"},
      {"every track too long", {Music("long", 360000), Music("longer", 420000)}, "s", "11:58:00"},
  };
  for (const auto& c : cases) {
    Input in = shop(c.music, "11:58");
    in.Campaigns = {soft};
    Timeline tl = Build(in);
    auto slots = SlotsOf(tl, "a");
    ASSERT_GE(slots.size(), 2u) << c.name;
    EXPECT_EQ(slots[0].ItemID, c.firstItem) << c.name;
    auto ad = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.Role == SlotRole::Ad; });
    ASSERT_NE(ad, slots.end());
    EXPECT_EQ(Clock(ad->Start), c.blockAt) << c.name;
    EXPECT_TRUE(WarningsOf(tl, "ad_late").empty()) << c.name;
  }
}

TEST(Music, HardBlockCutsTheTrack) {
  Input in = shop({Music("m", 300000)}, "11:58");
  in.Campaigns = {Fixed("c", {"12:00"}, {Made("audio", {Spot("s", "audio", 30000)})}, true)};
  auto slots = SlotsOf(Build(in), "a");
  ASSERT_GE(slots.size(), 3u);
  EXPECT_EQ(slots[0].DurationMS, 120000);
  EXPECT_TRUE(slots[0].Truncated);
  EXPECT_EQ(slots[1].Role, SlotRole::Ad);
  EXPECT_TRUE(slots[1].Hard);
  EXPECT_EQ(Clock(slots[1].Start), "12:00:00");
  EXPECT_EQ(slots[2].Role, SlotRole::Music);
  EXPECT_EQ(Clock(slots[2].Start), "12:00:30");
}

TEST(Music, TracksWithoutDurationFilesAndLanguages) {
  Input in = shop({Music("nolen", 0), Music("nofile", 180000), Music("excluded", 180000, "", "ru")});
  in.Config.MusicExclude = {"ru"};
  in.Available = std::unordered_set<std::string>{Asset("nolen"), Asset("excluded"), Asset("s")};
  in.Campaigns = {Fixed("c", {"12:00"}, {Made("audio", {Spot("s", "audio", 30000)})})};
  Timeline tl = Build(in);
  // The track without a length is left out like the one without a file: no music, the ad plays.
  auto slots = SlotsOf(tl, "a");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].Role, SlotRole::Ad);
  EXPECT_EQ(Clock(slots[0].Start), "12:00:00");
  ASSERT_EQ(tl.Warnings.size(), 3u);
  EXPECT_EQ(tl.Warnings[0].Code, "bad_length");
  EXPECT_EQ(tl.Warnings[1].Code, "missing_file");
  EXPECT_EQ(tl.Warnings[1].Detail, "1 music items have no playable file and are skipped");
  EXPECT_EQ(Clock(tl.Warnings[1].At), "08:00:00");
  EXPECT_EQ(tl.Warnings[2].Code, "no_music");
}

TEST(Music, DaypartsAreTimesOfTheBuildDate) {
  Input in = shop({}, "20:00", "02:00");
  in.Dayparts = {Daypart{.From = "00:00", .To = "02:00", .Tags = {"night"}, .Boost = 3},
                 Daypart{.From = "20:00", .To = "21:00", .Tags = {"eve", "night"}, .Boost = 2},
                 Daypart{.From = "20:00", .To = "21:00", .Tags = {"night"}, .Boost = 0}};
  Engine e(in);
  auto t = [&](const std::string& s) { return T(s, in.Location); };
  EXPECT_EQ(e.DaypartBoost(t("2024-06-11T01:00:00+03:00"), {"night"}), 1.0);
  EXPECT_EQ(e.DaypartBoost(t("2024-06-10T01:00:00+03:00"), {"night"}), 3.0);
  EXPECT_EQ(e.DaypartBoost(t("2024-06-10T20:30:00+03:00"), {"x", "night"}), 2.0);
  EXPECT_EQ(e.DaypartBoost(t("2024-06-10T21:00:00+03:00"), {"night"}), 1.0);
}

TEST(Music, WeightsAndBoostsShareTheChoice) {
  Input in = shop({Music("heavy", 60000), Music("light", 60000)});
  in.Config.TrackRepeat = Duration(0);
  in.Config.ArtistRepeat = Duration(0);
  in.Music[0].Weight = 1000000;
  in.Music[1].Tags = {"morning"};
  Engine e(in);
  Rotation rot(e, e.rng("a"), in.Outputs[0]);
  int heavy = rot.find("heavy");
  int first = rot.pick(T("2024-06-10T09:00:00+03:00"), e.close);
  EXPECT_EQ(first, heavy);
  in.Dayparts = {Daypart{.From = "08:00", .To = "10:00", .Tags = {"morning"}, .Boost = 1e12}};
  Engine eb(in);
  Rotation boosted(eb, eb.rng("a"), in.Outputs[0]);
  EXPECT_EQ(boosted.pick(T("2024-06-10T09:00:00+03:00"), eb.close), boosted.find("light"));
}

TEST(Music, BoostsMultiplyBeforeTheWeight) {
  // The weight is the item's weight times the product of the boosts: 1e9 x (1e300 x 1e-300)
  // is about 1e9, where (1e9 x 1e300) x 1e-300 overflows and takes the track out of the walk.
  Input in = shop({Music("boosted", 60000), Music("plain", 60000)});
  in.Music[0].Weight = 1000000000;
  in.Music[0].Tags = {"x", "y"};
  in.Dayparts = {Daypart{.From = "08:00", .To = "10:00", .Tags = {"x"}, .Boost = 1e300},
                 Daypart{.From = "08:00", .To = "10:00", .Tags = {"y"}, .Boost = 1e-300}};
  Engine e(in);
  EXPECT_NEAR(e.DaypartBoost(T("2024-06-10T09:00:00+03:00"), in.Music[0].Tags), 1.0, 1e-9);
  Rotation rot(e, e.rng("a"), in.Outputs[0]);
  EXPECT_EQ(rot.pick(T("2024-06-10T09:00:00+03:00"), e.close), rot.find("boosted"));
}

TEST(Music, ASecondOutputLeavesTheFirstAlone) {
  std::vector<Item> lib;
  for (int i = 0; i < 30; ++i)
    lib.push_back(Music("t" + std::to_string(i), 150000 + i * 7000, "art" + std::to_string(i % 7)));
  Input one = shop(lib);
  one.Campaigns = {Fixed("c", {"10:00", "15:00"}, {Made("audio", {Spot("s", "audio", 30000)})})};
  Input two = one;
  two.Outputs.push_back(Out("b", "audio"));
  two.Outputs.push_back(Out("0", "audio"));  // sorts before "a"
  Timeline t1 = Build(one), t2 = Build(two);
  EXPECT_EQ(ToJSON(SlotsOf(t1, "a")).dump(), ToJSON(SlotsOf(t2, "a")).dump());
  EXPECT_NE(ids(SlotsOf(t2, "b"), 10), ids(SlotsOf(t2, "a"), 10));
}

}  // namespace
}  // namespace playout
