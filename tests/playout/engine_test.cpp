/*
 * Pins down how one day's input becomes a timeline: the opening window, ad blocks, kept music,
 * output order and the seeding of the random choices. The Build tests take an Input from the
 * fixture, change a few fields and look at the slots, overlays and warnings that come back. Where
 * one step has to be seen alone, a test makes an Engine and reads its generator, its day start or
 * its kept slot directly. Several expectations are whole JSON dumps, so a change in field order,
 * wording or block numbering fails there too.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "playout/calendar.h"
#include "playout/engine.h"

namespace playout {
namespace {

using namespace testing;
using namespace std::chrono;

// Fixed outputs for one seed pair: if the generator's sequence changes, every plan built from a
// known seed changes with it.
TEST(Pcg, CheckValues) {
  Pcg g(1, 2);
  EXPECT_EQ(g.Next(), 0xc4f5a58656eef510ULL);
  EXPECT_EQ(g.Next(), 0x9dcec3ad077dec6cULL);
  // A second generator from the same pair, because g has already moved on. Float must use the
  // first output: its low 53 bits over 2^53, which a double holds exactly and which stays below 1.
  Pcg f(1, 2);
  EXPECT_EQ(f.Float(), double(0xc4f5a58656eef510ULL & ((1ULL << 53) - 1)) / double(1ULL << 53));
}

TEST(Engine, GeneratorSeededByPurposeAndLocalDate) {
  Input in = Day("2024-06-10T23:30:00+03:00");
  // The same instant in another zone: the engine has to take the date from Input.Location, not
  // from the zone that Day carries.
  in.Day = in.Day.UTC();  // 20:30 in UTC; still the 10th... and the 10th in Kyiv
  Engine e(in);
  // 42 is the seed set by the fixture's Day(). The second argument hashes the purpose and the
  // local date, so another output or another date gets its own sequence.
  Pcg want(42, hash64({"out-1", "2024-06-10"}));
  EXPECT_EQ(e.rng("out-1").Next(), want.Next());
  Input next = Day("2024-06-11T00:30:00+03:00");
  // 00:30 at +03:00 is 21:30 UTC on the 10th. A date read in UTC would plan the wrong day here,
  // which the first half of the test cannot show.
  next.Day = next.Day.UTC();  // still the 10th in UTC, the 11th in Kyiv
  Engine en(next);
  EXPECT_EQ(dateText(en.mid), "2024-06-11");
}

TEST(Build, BadHoursGiveOneWarning) {
  Input in = Day();
  // An hour past the end of the day makes the window unusable. The output and the track are valid,
  // so the empty plan can only come from the hours.
  in.Config.Close = "25:00";
  in.Outputs = {Out("a", "audio")};
  in.Music = {Music("m", 180000)};
  Timeline tl = Build(in);
  EXPECT_TRUE(tl.Slots.empty());
  ASSERT_EQ(tl.Warnings.size(), 1u);
  // With no opening time to point at, the warning is stamped with local midnight of the build
  // date.
  EXPECT_EQ(Dump(tl), R"({"slots":[],"overlays":[],"warnings":[{"code":"bad_config",)"
                      R"("at":"2024-06-10T00:00:00+03:00","detail":"bad time \"25:00\""}]})");
}

TEST(Build, NothingToBuild) {
  Input in = Day();
  EXPECT_EQ(Dump(Build(in)), R"({"slots":[],"overlays":[],"warnings":[]})");
  // An output of an unknown kind plans nothing and gives no warning, even when there is music to
  // play.
  in.Outputs = {Out("x", "printer")};
  in.Music = {Music("m", 180000)};
  EXPECT_EQ(Dump(Build(in)), R"({"slots":[],"overlays":[],"warnings":[]})");
}

TEST(Build, AudioWithoutMusicGetsItsAdBlocks) {
  Input in = Day();
  // Without music the gaps between blocks stay empty, and no_music is reported once, at opening
  // time. Block 2 starts at 21:59:00; its second spot would run from 21:59:30 to 22:00:10, so 10
  // of its 40 seconds are lost at closing and it is marked truncated.
  in.Outputs = {Out("a", "audio")};
  // Two advertisers at 21:59 share the second block; its second spot is cut at closing.
  in.Campaigns = {Fixed("c", {"10:00", "21:59"}, {Made("audio", {Spot("s", "audio", 30000)})}),
                  Fixed("late", {"21:59"}, {Made("audio", {Spot("l", "audio", 40000)})})};
  Timeline tl = Build(in);
  EXPECT_EQ(Dump(tl),
            R"({"slots":[)"
            R"({"start":"2024-06-10T10:00:00+03:00","duration_ms":30000,"output":"a","role":"ad","item_id":"s",)"
            R"("title":"Spot s","profile":"audio-128k","asset":"sha-s","campaign":"c","block":1,"linked_to":-1},)"
            R"({"start":"2024-06-10T21:59:00+03:00","duration_ms":30000,"output":"a","role":"ad","item_id":"s",)"
            R"("title":"Spot s","profile":"audio-128k","asset":"sha-s","campaign":"c","block":2,"linked_to":-1},)"
            R"({"start":"2024-06-10T21:59:30+03:00","duration_ms":30000,"output":"a","role":"ad","item_id":"l",)"
            R"("title":"Spot l","profile":"audio-128k","asset":"sha-l","campaign":"late","block":2,"truncated":true,)"
            R"("linked_to":-1}],)"
            R"("overlays":[],"warnings":[{"code":"no_music","at":"2024-06-10T08:00:00+03:00","output":"a",)"
            R"("detail":"no playable music: only ads will sound"}]})");
}

TEST(Build, WindowAcrossMidnightAndWithoutZone) {
  Input in = Day();
  // A closing time earlier than the opening time belongs to the next date.
  in.Config.Open = "22:00";
  in.Config.Close = "06:00";
  in.Outputs = {Out("d", "display")};
  // The slide has no length of its own, so its slot takes the configured image duration.
  in.Slides = {Spot("img", "image", 0)};
  in.Config.ImageDuration = Duration(0);  // falls back to 10 s
  Timeline tl = Build(in);
  ASSERT_FALSE(tl.Slots.empty());
  EXPECT_EQ(S(tl.Slots.front().Start), "2024-06-10T22:00:00+03:00");
  EXPECT_EQ(tl.Slots.front().DurationMS, 10000);
  EXPECT_EQ(S(tl.Slots.back().End()), "2024-06-11T06:00:00+03:00");
  // Eight hours at 360 ten-second slides an hour: 2880 slots with no gap.
  EXPECT_EQ(tl.Slots.size(), 8u * 360);

  // Without a location the engine works in UTC. 01:00 at +03:00 is 22:00 UTC on the 9th, so the
  // plan is for the 9th and opens at 22:00Z.
  in.Location = nullptr;
  in.Day = T("2024-06-10T01:00:00+03:00");  // the 9th in UTC
  tl = Build(in);
  ASSERT_FALSE(tl.Slots.empty());
  EXPECT_EQ(S(tl.Slots.front().Start), "2024-06-09T22:00:00Z");
}

TEST(Build, DaylightSavingDaysPlanTheirRealLength) {
  struct Case {
    const char* day;
    // Expected slot count: the slide lasts one minute, so the number of slots is the real length
    // of the day in minutes, 1380 in March and 1500 in October.
    size_t minutes;
    const char* first;
    const char* end;
  };
  const Case cases[] = {
      {"2024-03-31T12:00:00+03:00", 23 * 60, "2024-03-31T00:00:00+02:00", "2024-04-01T00:00:00+03:00"},
      {"2024-10-27T12:00:00+02:00", 25 * 60, "2024-10-27T00:00:00+03:00", "2024-10-28T00:00:00+02:00"},
  };
  for (const auto& c : cases) {
    Input in = Day(c.day);
    // Equal opening and closing times mean midnight to midnight. The end must be found as the next
    // local midnight; adding 24 hours would miss it by an hour on both dates.
    in.Config.Open = "00:00";
    in.Config.Close = "00:00";
    in.Outputs = {Out("d", "display")};
    in.Slides = {Spot("s", "image", 60000)};
    Timeline tl = Build(in);
    ASSERT_EQ(tl.Slots.size(), c.minutes) << c.day;
    EXPECT_EQ(S(tl.Slots.front().Start), c.first);
    EXPECT_EQ(S(tl.Slots.back().End()), c.end);
  }
}

// A kept music slot and an hourly hard campaign on one audio output without music.
struct Kept : ::testing::Test {
  Input in = Day();
  Output out = Out("a", "audio");
  void SetUp() override {
    in.Outputs = {out};
    in.Campaigns = {
        Fixed("h", {"09:00", "10:00", "11:00", "12:00"}, {Made("audio", {Spot("s", "audio", 30000)})}, true)};
  }
  // Builds a slot as an earlier plan might have left it, by default music on output a. Tests
  // change one argument at a time to see which property makes the engine accept or ignore it.
  Slot keep(const std::string& start, int64_t durMS, const std::string& output = "a",
            const std::string& role = "music") {
    Slot s;
    s.Start = T("2024-06-10T" + start + "+03:00", in.Location);
    s.DurationMS = durMS;
    s.Output = output;
    s.Role = SlotRoleOf(role);
    s.ItemID = "k";
    s.Title = "Kept";
    s.Profile = "audio-x";
    s.Asset = "sha-k";
    // Block and LinkedTo get values that a music slot of a new plan must not have, so the tests
    // can see them reset to 0 and -1.
    s.Block = 7;
    s.LinkedTo = 3;
    return s;
  }
};

TEST_F(Kept, IgnoredUnlessMusicOfThisOutputInsideTheDay) {
  // One reason each: starts before opening although it runs past it, starts exactly at closing,
  // belongs to another output, is an ad, has no length.
  const Slot ignored[] = {keep("07:59:00", 600000), keep("22:00:00", 60000), keep("10:30:00", 60000, "b"),
                          keep("10:30:00", 60000, "a", "ad"), keep("10:30:00", 0)};
  for (const Slot& k : ignored) {
    in.Keep = {k};
    Engine e(in);
    EXPECT_FALSE(e.kept(out).has_value()) << S(k.Start);
  }
}

TEST_F(Kept, CutByHardBlockAndPassedBlocksVanish) {
  // Planned from 10:58 to 11:03, it meets the hard block at 11:00 and keeps 2 of its 5 minutes.
  in.Keep = {keep("10:58:00", 300000)};
  Timeline tl = Build(in);
  auto slots = SlotsOf(tl, "a");
  // The kept slot and the blocks at 11:00 and 12:00. Planning starts at the kept slot, so nothing
  // is placed before 10:58.
  ASSERT_EQ(slots.size(), 3u);
  EXPECT_EQ(slots[0].ItemID, "k");
  EXPECT_EQ(slots[0].DurationMS, 120000);
  EXPECT_TRUE(slots[0].Truncated);
  EXPECT_EQ(slots[0].Block, 0);
  EXPECT_EQ(slots[0].LinkedTo, -1);
  // The file comes from the kept slot itself: item k is not in the input's music.
  EXPECT_EQ(slots[0].Asset, "sha-k");
  // The blocks at 09:00 and 10:00 were passed over: the 11:00 block keeps number 3.
  EXPECT_EQ(Clock(slots[1].Start), "11:00:00");
  EXPECT_EQ(slots[1].Block, 3);
  EXPECT_EQ(slots[2].Block, 4);
  // Blocks before the kept slot count as past. They are neither late nor dropped, so they give no
  // warning.
  EXPECT_TRUE(WarningsOf(tl, "ad_late").empty());
  EXPECT_TRUE(WarningsOf(tl, "ad_dropped").empty());
}

TEST_F(Kept, CutAtClosing) {
  in.Campaigns.clear();
  // 21:58 plus 5 minutes is 22:03, so closing leaves 2 minutes.
  in.Keep = {keep("21:58:00", 300000)};
  auto slots = SlotsOf(Build(in), "a");
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].DurationMS, 120000);
  EXPECT_TRUE(slots[0].Truncated);
}

TEST(Build, SameInputSameBytes) {
  Input in = Day();
  // Listed out of ID order on purpose, so the order of the result cannot come from the order of
  // the input.
  in.Outputs = {Out("z-audio", "audio"), Out("b-display", "display", "duck_music"), Out("a-audio", "audio")};
  in.Music = {Music("m1", 200000, "x"), Music("m2", 180000, "y"), Music("m3", 240000, "x")};
  in.Slides = {Spot("s1", "image", 0), Spot("s2", "video", 15000)};
  in.Campaigns = {Fixed("c", {"10:00", "12:00"}, {Made("display", {Spot("v", "video", 20000, "", true)})})};
  std::string first = Dump(Build(in));
  EXPECT_EQ(Dump(Build(in)), first);
  Timeline tl = Build(in);
  // Displays first, then audio outputs in ID order.
  std::vector<std::string> order;
  // Notes an output each time it changes along the slots. An output whose slots were split by
  // another's would appear twice and fail the comparison.
  for (const auto& s : tl.Slots)
    if (order.empty() || order.back() != s.Output) order.push_back(s.Output);
  EXPECT_EQ(order, (std::vector<std::string>{"b-display", "a-audio", "z-audio"}));
  // Every ducking overlay of the display appears once per audio output.
  ASSERT_EQ(tl.Overlays.size(), 4u);
  EXPECT_EQ(tl.Overlays[0].Output, "a-audio");
  EXPECT_EQ(tl.Overlays[2].Output, "z-audio");
  // Entries 0 and 2 are the same play seen from two outputs, so both must name the same cause.
  EXPECT_EQ(tl.Overlays[0].Cause, tl.Overlays[2].Cause);
}

}  // namespace
}  // namespace playout

namespace playout {
namespace {

using namespace testing;
using namespace std::chrono;

// A hard block starts on time when only soft blocks stand in its way: they follow it.
TEST(Build, SoftBlocksGiveWayToAHardOne) {
  struct Case {
    const char* name;
    Campaign soft;
  };
  // The spot lasts 100 seconds. At 11:59 it would end at 12:00:40, so even the earlier block
  // cannot simply play at its time without delaying the hard one.
  auto soft = [](const std::string& id, const std::string& at, int64_t priority) {
    Campaign c = Fixed(id, {at}, {Made("audio", {Spot(id + "-spot", "audio", 100000)})});
    c.Priority = priority;
    return c;
  };
  const Case cases[] = {
      {"same instant, higher priority", soft("s", "12:00", 5)},
      {"same instant, ID first", soft("a", "12:00", 0)},
      {"just before", soft("s", "11:59", 0)},
  };
  for (const auto& c : cases) {
    for (const char* kind : {"audio", "display"}) {
      SCOPED_TRACE(std::string(c.name) + " on " + kind);
      Input in = Day();
      in.Outputs = {Out("o", kind)};
      in.Music = {Music("m1", 170000), Music("m2", 190000), Music("m3", 230000)};
      // Seven seconds do not divide the four hours from 08:00 to noon: left alone, 2057 slides end
      // at 11:59:59 and the next would run across the hard block.
      in.Slides = {Spot("slide", "image", 7000)};
      Campaign hard =
          Fixed("h", {"12:00"}, {Made(kind, {Spot("h-spot", kind == std::string("audio") ? "audio" : "image", 20000)})},
                true);
      // A copy, because the target, kind and profile are rewritten for each output kind and the
      // case is used twice.
      Campaign s = c.soft;
      s.Creatives[0].Target = OutputKindOf(kind);
      s.Creatives[0].Variants[0].Kind = kind == std::string("audio") ? ItemKind::Audio : ItemKind::Image;
      s.Creatives[0].Variants[0].Renditions[0].Profile = kind == std::string("audio") ? "audio-128k" : "image-hd";
      in.Campaigns = {hard, s};
      Timeline tl = Build(in);
      EXPECT_TRUE(WarningsOf(tl, "ad_late").empty());
      std::vector<Slot> ads;
      for (const auto& slot : tl.Slots)
        if (slot.Role == SlotRole::Ad) ads.push_back(slot);
      ASSERT_EQ(ads.size(), 2u);
      // Found by the Hard flag, since the soft block may come before or after.
      const Slot& h = ads[0].Hard ? ads[0] : ads[1];
      const Slot& sl = ads[0].Hard ? ads[1] : ads[0];
      EXPECT_EQ(h.ItemID, "h-spot");
      EXPECT_EQ(Clock(h.Start), "12:00:00");
      // The soft block plays before it only when it ends in time, else right after it.
      if (sl.Start < h.Start) {
        EXPECT_LE(sl.End(), h.Start);
      } else {
        EXPECT_EQ(sl.Start, h.End());
      }
      // Holds for music and slides as well as ads: whatever starts before the hard block has ended
      // by its start.
      for (const auto& slot : tl.Slots) {
        if (slot.Start < h.Start) {
          EXPECT_LE(slot.End(), h.Start) << slot.ItemID;
        }
      }
    }
  }
}

}  // namespace
}  // namespace playout
