/*
 * Builds whole timelines for display outputs and checks which item shows when, what gets cut, and
 * how a video with sound affects nearby audio outputs. Each test fills an Input, passes it to
 * Build and reads back slots, overlays and warnings. Slides fill the time between ad blocks, and
 * hard blocks interrupt them. Slots refer to one another by their index in tl.Slots, which is why
 * the tests look indexes up first and compare links against them.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace playout {
namespace {

using namespace testing;
using namespace std::chrono;

TEST(Display, AdsOnlyJumpFromBlockToBlock) {
  Input in = Day();
  in.Outputs = {Out("d", "display")};
  // The audio creative of the same campaign must not reach the display, and with no slides to fill
  // the gaps the two ads are the whole timeline.
  in.Campaigns = {Fixed("c", {"10:00", "14:00"},
                        {Made("display", {Spot("img", "image", 0)}), Made("audio", {Spot("s", "audio", 1000)})})};
  Timeline tl = Build(in);
  ASSERT_EQ(tl.Slots.size(), 2u);
  EXPECT_EQ(Clock(tl.Slots[0].Start), "10:00:00");
  EXPECT_EQ(tl.Slots[0].DurationMS, 10000);  // an image without a length plays the image time
  EXPECT_EQ(tl.Slots[0].Block, 1);
  EXPECT_EQ(Clock(tl.Slots[1].Start), "14:00:00");
  EXPECT_EQ(tl.Slots[1].Block, 2);
  EXPECT_TRUE(tl.Warnings.empty());

  in.Campaigns.clear();
  // With neither ads nor slides the result is empty lists without a warning, and the lists are
  // still written out.
  EXPECT_EQ(Dump(Build(in)), R"({"slots":[],"overlays":[],"warnings":[]})");
}

TEST(Display, SlidesRotateAcrossBlocksAndCutsDoNotRepeat) {
  Input in = Day();
  in.Config.Open = "10:00";
  in.Config.Close = "10:02";
  in.Outputs = {Out("d", "display")};
  in.Slides = {Spot("c", "image", 20000), Spot("a", "image", 20000), Spot("b", "video", 25000),
               Spot("zz-audio", "audio", 1000)};
  // Slides in ID order (the audio item never shows); the hard block at 10:01 cuts c, and after
  // the block the rotation goes on with a.
  in.Campaigns = {Fixed("h", {"10:01"}, {Made("display", {Spot("ad", "image", 5000)})}, true)};
  Timeline tl = Build(in);
  std::vector<std::string> got;
  // Each slot becomes item@start, with ! marking one that was cut short.
  for (const auto& s : tl.Slots) got.push_back(s.ItemID + "@" + Clock(s.Start) + (s.Truncated ? "!" : ""));
  // The first c starts at 10:00:45 and would run to 10:01:05, so the block at 10:01:00 cuts it
  // after 15 seconds. It still counts as shown, so a follows the ad. The last c is cut by closing
  // time at 10:02:00.
  EXPECT_EQ(got, (std::vector<std::string>{"a@10:00:00", "b@10:00:20", "c@10:00:45!", "ad@10:01:00", "a@10:01:05",
                                           "b@10:01:25", "c@10:01:50!"}));
}

TEST(Display, HardBlockCutsASlide) {
  Input in = Day();
  in.Config.Open = "10:00";
  in.Config.Close = "10:01";
  in.Outputs = {Out("d", "display")};
  in.Slides = {Spot("a", "image", 20000), Spot("b", "image", 20000)};
  in.Campaigns = {Fixed("h", {"10:00"}, {Made("display", {Spot("ad", "image", 5000)})}, true)};
  // 10:00 is the opening: the block plays first; a later hard block cuts the running slide.
  Campaign cut = Fixed("k", {"10:00"}, {Made("display", {Spot("ad2", "image", 5000)})}, true);
  // Switching the type makes the 10:00 given to Fixed irrelevant: ad2 appears at 10:00:30 and
  // nowhere else.
  cut.Schedule.Type = "per_day";
  cut.Schedule.PerDay = 1;  // the middle of 10:00 to 10:01: 10:00:30
  in.Campaigns.push_back(cut);
  Timeline tl = Build(in);
  std::vector<std::string> got;
  for (const auto& s : tl.Slots) got.push_back(s.ItemID + "@" + Clock(s.Start) + (s.Truncated ? "!" : ""));
  // b would run from 10:00:25 to 10:00:45 but yields to ad2 at 10:00:30. Its second showing starts
  // at 10:00:55 and ends with closing at 10:01:00.
  EXPECT_EQ(got, (std::vector<std::string>{"ad@10:00:00", "a@10:00:05", "b@10:00:25!", "ad2@10:00:30", "a@10:00:35",
                                           "b@10:00:55!"}));
}

// A display whose campaign shows a video with sound at 12:00, beside two audio outputs with music.
struct Linked : ::testing::Test {
  // GoogleTest makes a new fixture object for each test, so a test may change the input freely
  // without affecting the others.
  Input in = Day();
  void SetUp() override {
    in.Config.Open = "11:55";
    in.Config.Close = "12:30";
    // The video starts 300 seconds after opening. With tracks of 240 to 260 seconds played back to
    // back, the second one is running then, whichever order is chosen, so there is always music to
    // duck or cut.
    in.Music = {Music("m1", 240000), Music("m2", 250000), Music("m3", 260000)};
    in.Slides = {Spot("slide", "image", 0)};
    in.Campaigns = {Fixed("v", {"12:00"}, {Made("display", {Spot("vid", "video", 20000, "uk", true)})}, true)};
  }
  Timeline build(const std::string& policy) {
    // Outputs are replaced on every call, so a test can change the campaigns and build again. The
    // display sits between the audio outputs, so effects must reach outputs listed both before and
    // after it.
    in.Outputs = {Out("a1", "audio"), Out("d", "display", policy), Out("a2", "audio")};
    return Build(in);
  }
  static int64_t indexOf(const Timeline& tl, const std::string& output, const std::string& role) {
    // Finds the first match; -1 means none and must be ruled out before it is cast to size_t for
    // indexing.
    for (size_t i = 0; i < tl.Slots.size(); ++i)
      if (tl.Slots[i].Output == output && tl.Slots[i].Role == SlotRoleOf(role)) return int64_t(i);
    return -1;
  }
};

TEST_F(Linked, DuckMusicGivesOneOverlayPerAudioOutput) {
  Timeline tl = build("duck_music");
  int64_t vid = indexOf(tl, "d", "ad");
  ASSERT_GE(vid, 0);
  ASSERT_EQ(tl.Overlays.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Overlay& o = tl.Overlays[i];
    EXPECT_EQ(o.Output, i == 0 ? "a1" : "a2");
    EXPECT_EQ(o.Kind, OverlayKind::Duck);
    // Cause holds the index of the video's slot, and the overlay copies its start and length.
    EXPECT_EQ(o.Cause, vid);
    EXPECT_EQ(o.Start, tl.Slots[size_t(vid)].Start);
    EXPECT_EQ(o.DurationMS, 20000);
  }
  // Ducking lowers the music but puts no slot of its own on the audio output.
  EXPECT_EQ(indexOf(tl, "a1", "linked"), -1);
  // Images with sound flags and screens without a policy leave the music alone.
  in.Campaigns[0].Creatives[0].Variants[0] = Spot("vid", "image", 20000, "uk", true);
  EXPECT_TRUE(build("duck_music").Overlays.empty());
  // Puts the video back, so the missing policy is the one difference from the first build.
  in.Campaigns[0].Creatives[0].Variants[0] = Spot("vid", "video", 20000, "uk", true);
  Timeline none = build("");
  EXPECT_TRUE(none.Overlays.empty());
  EXPECT_EQ(indexOf(none, "a1", "linked"), -1);
}

TEST_F(Linked, ReplaceMusicLinksEveryAudioOutput) {
  Timeline tl = build("replace_music");
  EXPECT_TRUE(tl.Overlays.empty());
  int64_t vid = indexOf(tl, "d", "ad");
  int64_t l1 = indexOf(tl, "a1", "linked"), l2 = indexOf(tl, "a2", "linked");
  ASSERT_GE(vid, 0);
  ASSERT_GE(l1, 0);
  ASSERT_GE(l2, 0);
  for (int64_t l : {l1, l2}) {
    const Slot& s = tl.Slots[size_t(l)];
    EXPECT_EQ(Clock(s.Start), "12:00:00");
    EXPECT_EQ(s.DurationMS, 20000);
    EXPECT_EQ(s.ItemID, "vid");
    EXPECT_EQ(s.Title, "Spot vid");
    EXPECT_EQ(s.Lang, "uk");
    EXPECT_EQ(s.Campaign, "v");
    // A linked slot isn't counted as an ad block of the audio output, though it keeps the campaign
    // and the hard flag.
    EXPECT_EQ(s.Block, 0);
    EXPECT_TRUE(s.Hard);
    EXPECT_TRUE(s.Profile.empty() && s.Asset.empty());
    EXPECT_EQ(s.LinkedTo, vid);
    // The music before it is cut at 12:00.
    const Slot& before = tl.Slots[size_t(l - 1)];
    EXPECT_EQ(before.Role, SlotRole::Music);
    // The slot just before in the list is the music it interrupted, ending exactly where the
    // linked one starts, with no gap or overlap.
    EXPECT_EQ(before.End(), s.Start);
    EXPECT_TRUE(before.Truncated);
  }
  // LinkedTo holds a single index, so from the video just one audio slot can be reached; from the
  // audio side, both slots point back to the video.
  EXPECT_EQ(tl.Slots[size_t(vid)].LinkedTo, l2);  // the audio output built last
  EXPECT_TRUE(WarningsOf(tl, "ad_late").empty());
}

TEST_F(Linked, VideoInsideAnAudioAdBlockMakesTheLinkedBlockLate) {
  // The 80-second jingle runs from 11:59:00 to 12:00:20. Unlike music, a running ad isn't cut, so
  // the linked slot waits 20 seconds.
  in.Campaigns.push_back(Fixed("radio", {"11:59"}, {Made("audio", {Spot("jingle", "audio", 80000)})}, true));
  Timeline tl = build("replace_music");
  int64_t l1 = indexOf(tl, "a1", "linked");
  ASSERT_GE(l1, 0);
  EXPECT_EQ(Clock(tl.Slots[size_t(l1)].Start), "12:00:20");
  auto late = WarningsOf(tl, "ad_late");
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].Output, "a1");
  EXPECT_EQ(late[0].Detail, "block starts 20s late");
  // The warning carries the planned time, not the actual start of 12:00:20.
  EXPECT_EQ(Clock(late[0].At), "12:00:00");
}

}  // namespace
}  // namespace playout
