// Hostile and absurd inputs plan within the engine's limits: slots, overlays, warnings and the
// printed plan stay bounded whatever the manifest holds.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "fixture.h"

namespace playout {
namespace {

using namespace testing;
using namespace std::chrono;

// A shop open around the clock with one audio output and one screen that ducks the music.
Input allDay() {
  Input in = Day();
  // Equal times open the shop for the whole day, the longest window and so the heaviest load for
  // the limits.
  in.Config.Open = "00:00";
  in.Config.Close = "00:00";
  in.Outputs = {Out("a", "audio"), Out("d", "display", "duck_music")};
  return in;
}

Campaign perHour(const std::string& id, int64_t n, const std::string& target, Item spot) {
  // Starts as a fixed campaign without times, then switches the schedule type; the rate is passed
  // on unchecked so that absurd values reach the engine.
  Campaign c = Fixed(id, {}, {Made(target, {std::move(spot)})});
  c.Schedule.Type = "per_hour";
  c.Schedule.PerHour = n;
  return c;
}

struct Case {
  const char* name;
  // Changes a fresh allDay() input in place, so one case cannot affect the next.
  std::function<void(Input&)> make;
  std::vector<std::string> codes;  // warnings the limits must have given
};

TEST(Limits, HostileInputsStayBounded) {
  // 5 MiB of text, shared by the case that needs it through its reference capture.
  const std::string huge(5 << 20, 'x');
  const Case cases[] = {
      {"thirty tracks of 1 ms",
       [](Input& in) {
         // Every track is under the one-second minimum, so all are refused and the audio output is
         // left without music.
         for (int i = 0; i < 30; ++i) in.Music.push_back(Music("t" + std::to_string(i), 1));
       },
       {"bad_length", "no_music"}},
      {"a slide that is a 1 ms video",
       [](Input& in) {
         // Looped over 24 hours this would take 86.4 million slots. A short slide video is not
         // refused for its length as a track is, so the slot limit has to stop it.
         in.Slides = {Spot("v", "video", 1)};
         in.Music = {Music("m", 180000)};
       },
       {"slot_limit"}},
      {"5,000 tracks of a second",
       [](Input& in) {
         // Exactly one second is still accepted, so the day would need 86,400 slots.
         for (int i = 0; i < 5000; ++i) in.Music.push_back(Music("t" + std::to_string(i), 1000));
       },
       {"slot_limit"}},
      {"fifty campaigns a billion times an hour",
       [](Input& in) {
         in.Music = {Music("m", 180000)};
         // Each round adds two campaigns, one for the audio output and one with sound for the
         // screen, so the overlays are put under load along with the slots.
         for (int i = 0; i < 50; ++i) {
           std::string id = "c" + std::to_string(i);
           in.Campaigns.push_back(perHour(id, 1'000'000'000, "audio", Spot(id, "audio", 15000)));
           in.Campaigns.push_back(
               perHour(id + "v", 1'000'000'000, "display", Spot(id + "v", "video", 15000, "", true)));
         }
       },
       {"ad_limit"}},
      {"one campaign a billion times an hour without its file",
       [](Input& in) {
         Item spot = Spot("gone", "audio", 15000);
         // An empty asset leaves the spot without a playable file. Each planned play would then be
         // a warning, which tests the warning limit instead of the slot limit.
         spot.Renditions[0].Asset = "";
         in.Campaigns = {perHour("c", 1'000'000'000, "audio", spot)};
       },
       {"missing_file"}},
      {"a 5 MB title and ID",
       [&](Input& in) {
         // The long text arrives as an item ID, a title and an output ID, so it could reach slots
         // and warnings alike. No code is required; only the size checks below matter.
         in.Music = {Music("a", 180000), Music("b", 200000), Music(huge, 220000)};
         in.Music[0].Title = huge;
         in.Outputs[0].ID = huge;
       },
       {}},
      {"ten thousand advertisers at noon in one unlimited block",
       [](Input& in) {
         // Zero lifts the limit on the block's length. The spots add up to 300,000 seconds, while
         // noon to midnight has only 43,200, so most must be dropped.
         in.Config.MaxAdBlock = Duration(0);
         in.Music = {Music("m", 180000)};
         for (int i = 0; i < 10000; ++i) {
           std::string id = "c" + std::to_string(i);
           Campaign c = Fixed(id, {"12:00"}, {Made("audio", {Spot(id, "audio", 30000)})});
           c.Category = i % 2 ? "food" : "cars";
           in.Campaigns.push_back(c);
         }
       },
       {"ad_dropped"}},
      {"a hundred outputs",
       [](Input& in) {
         in.Music = {Music("m", 180000)};
         // Added to the two outputs of allDay(), 102 in all.
         for (int i = 0; i < 100; ++i) in.Outputs.push_back(Out("x" + std::to_string(i), "audio"));
       },
       {"output_limit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Input in = allDay();
    c.make(in);
    Timeline tl = Build(in);

    ASSERT_LE(tl.Slots.size(), kMaxSlotsPerBuild);
    ASSERT_LE(tl.Overlays.size(), kMaxSlotsPerBuild);
    std::map<std::string, size_t> perOutput, perCode;
    for (const auto& s : tl.Slots) {
      ++perOutput[s.Output];
      // Walks pointers to the slot's text fields, so that no text is copied for the check. ASSERT
      // ends the test at the first failure instead of printing one for each slot.
      for (const std::string* text : {&s.Output, &s.ItemID, &s.Title, &s.Lang, &s.Profile, &s.Asset, &s.Campaign})
        ASSERT_LE(text->size(), kMaxTextBytes);
    }
    EXPECT_LE(perOutput.size(), kMaxOutputs);
    for (const auto& [out, n] : perOutput) EXPECT_LE(n, kMaxSlotsPerOutput) << out;
    for (const auto& w : tl.Warnings) {
      ++perCode[w.Code];
      ASSERT_LE(w.Output.size(), kMaxTextBytes);
      // A detail can join several names in one sentence, as in "ad gone () has no playable file on
      // a", so it gets room for four texts.
      ASSERT_LE(w.Detail.size(), 4 * kMaxTextBytes);
    }
    // The one extra is the closing warning that counts those left out.
    for (const auto& [code, n] : perCode) EXPECT_LE(n, kMaxWarningsPerCode + 1) << code;
    // Indexing adds a missing code with a count of 0, so a warning that was never given fails the
    // comparison.
    for (const auto& code : c.codes) EXPECT_GT(perCode[code], 0u) << code;
    // The printed plan grows with its records, not with the texts of the input.
    size_t records = tl.Slots.size() + tl.Overlays.size() + tl.Warnings.size();
    // Allows each record eight full texts plus 256 bytes for keys and numbers, and 256 bytes for
    // the frame around the lists.
    EXPECT_LE(Dump(tl).size(), 256 + records * (8 * kMaxTextBytes + 256));
  }
}

// Four outputs of 2-second tracks need more than the build's slots: each gets an equal share,
// and each is told where its plan stops.
TEST(Limits, SlotsAreSharedAmongTheOutputs) {
  Input in = Day();
  // Listed in reverse: the warnings are expected in ID order, a1 first.
  in.Outputs = {Out("a4", "audio"), Out("a3", "audio"), Out("a2", "audio"), Out("a1", "audio")};
  // From 08:00 to 22:00 a 2-second track needs 25,200 slots per output, 100,800 for the four.
  for (int i = 0; i < 5; ++i) in.Music.push_back(Music("t" + std::to_string(i), 2000));
  Timeline tl = Build(in);
  const size_t share = kMaxSlotsPerBuild / 4;
  auto limits = WarningsOf(tl, "slot_limit");
  ASSERT_EQ(limits.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    std::string out = "a" + std::to_string(i + 1);
    SCOPED_TRACE(out);
    auto slots = SlotsOf(tl, out);
    // Exactly the share, not merely at most: the first output planned must not use up slots of the
    // later ones, nor stop early.
    ASSERT_EQ(slots.size(), share);
    EXPECT_EQ(Clock(slots.front().Start), "08:00:00");
    EXPECT_EQ(limits[i].Output, out);
    // The warning points at the first moment left without a plan, which is where the last slot
    // ends.
    EXPECT_EQ(limits[i].At, slots.back().End());
    EXPECT_EQ(limits[i].Detail, "more than " + std::to_string(share) + " (its share of the " +
                                    std::to_string(kMaxSlotsPerBuild) +
                                    " of the build) slots: the rest of the day is not planned");
  }
}

// Beyond the limit a code's warnings are counted in one more warning.
TEST(Limits, WarningsBeyondTheLimitAreCounted) {
  Input in = allDay();
  Item spot = Spot("gone", "audio", 15000);
  spot.Renditions[0].Asset = "";
  // Ten plays an hour over 24 hours, each without its file, would give 240 warnings, six minutes
  // apart.
  Campaign c = perHour("c", 10, "audio", spot);
  in.Campaigns = {c};
  Timeline tl = Build(in);
  auto missing = WarningsOf(tl, "missing_file");
  ASSERT_EQ(missing.size(), kMaxWarningsPerCode + 1);
  EXPECT_EQ(missing[0].Detail, "ad gone () has no playable file on a");
  // The count covers only the warnings left out, not those already listed.
  EXPECT_EQ(missing.back().Detail,
            std::to_string(240 - kMaxWarningsPerCode) + " more warnings with this code are left out");
  // The counting warning carries the time of the first one left out, six minutes after the last
  // one listed.
  EXPECT_EQ(missing.back().At, missing[kMaxWarningsPerCode - 1].At.Add(minutes(6)));
}

}  // namespace
}  // namespace playout
