// The day's timeline drawn as SVG, read back with a real XML parser.
#include "app/timeline_svg.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "agent/playback/dayplan.h"
#include "app/svg.h"
#include "app/svg_doc.h"
#include "base/crypto.h"
#include "playout/calendar.h"
#include "protocol/manifest.h"

namespace {

using nlohmann::json;
using testutil::SvgDoc;

// The text must be a valid RFC 3339 time with an offset, since the parsed result is dereferenced
// without a check.
base::Time T(const char* s) { return *base::ParseRFC3339(s); }

// Holds the characters that have a meaning in XML, both kinds of quote, and the sequence ]]>,
// which may not stand unescaped in character data. It becomes the title of track-0.
const char* kHostile = "Rock & Roll <Live> \"Best\" 'of' ]]>";

// Builds a manifest item with a single rendition. The asset is the SHA-256 of the id, so it has
// the form of a real digest and differs between ids. The profile follows the kind: audio-128k for
// audio, otherwise the kind with -720p, as in image-720p for the slide.
json item(const std::string& id, const std::string& title, const std::string& kind, int64_t ms) {
  return {{"id", id},
          {"title", title},
          {"kind", kind},
          {"duration_ms", ms},
          {"has_audio", kind == "video"},
          {"renditions", json::array({{{"profile", kind == "audio" ? "audio-128k" : kind + "-720p"},
                                       {"asset", base::Sha256Hex(id)},
                                       {"duration_ms", ms}}})}};
}

// A shop open 08:00-22:00 in Kyiv with a sound output and two screens: three-minute tracks, an
// audio ad every hour, slides, and a video ad with sound every two hours that ducks the music on
// one screen and replaces it on the other.
json shopManifest() {
  json music = json::array();
  // Track 0 gets the hostile title, so the escaping is also tried on a planned day and not just on
  // a hand-made one.
  for (int i = 0; i < 8; ++i)
    music.push_back(
        item("track-" + std::to_string(i), i == 0 ? kHostile : "Track " + std::to_string(i), "audio", 180'000));
  // One creative with one variant, aimed at a kind of output: the target "display" matches the
  // kind of both screens. The interval is in minutes.
  auto campaign = [](const std::string& id, const std::string& target, json variant, int every) {
    return json{{"id", id},
                {"advertiser", "adv " + id},
                {"schedule", {{"type", "every"}, {"every_minutes", every}}},
                {"creatives", json::array({{{"target", target}, {"variants", json::array({variant})}}})}};
  };
  return {{"player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"},
          {"timezone", "Europe/Kyiv"},
          {"settings", {{"hours.open", "08:00"}, {"hours.close", "22:00"}, {"rotation.artist_repeat_minutes", 0}}},
          {"outputs", json::array({{{"id", "audio-1"}, {"kind", "audio"}},
                                   {{"id", "screen"}, {"kind", "display"}, {"video_sound_policy", "duck_music"}},
                                   {{"id", "wall"}, {"kind", "display"}, {"video_sound_policy", "replace_music"}}})},
          {"music", music},
          {"slides", json::array({item("slide-1", "Sale", "image", 20'000)})},
          {"campaigns", json::array({campaign("spot", "audio", item("spot-a", "Spot", "audio", 30'000), 60),
                                     campaign("video", "display", item("video-a", "Video", "video", 20'000), 120)})}};
}

struct Planned {
  playout::Timeline tl;
  app::DayPicture pic;
};

// Takes a manifest through the real decoder and planner, and fills in the picture settings from
// the same plan input, so the timeline and the picture agree on outputs, zone and hours.
Planned plan(const json& manifest, const base::Time& now) {
  auto m = protocol::DecodeManifest(manifest.dump());
  EXPECT_TRUE(m.has_value());
  auto in = agent::PlanInput(std::move(*m), now, {}, std::nullopt);
  Planned p;
  // These copies have to come before BuildTwoDays, which is handed the input by move; read
  // afterwards, the outputs and the zone could be empty.
  p.pic.outputs = in.Outputs;
  p.pic.zone = in.Location;
  p.pic.now = now;
  // Both assignments hang on the if, joined by the comma. Without opening hours the picture keeps
  // its default open and close.
  if (auto h = playout::openingHours(in)) p.pic.open = h->open, p.pic.close = h->close;
  p.tl = agent::BuildTwoDays(std::move(in), now);
  return p;
}

// XPath positions count from 1, so lane(1) is the first output. The position is taken among the
// matching groups under one parent, which works because the lanes are siblings.
std::string lane(int n) { return "//s:g[@class='out'][" + std::to_string(n) + "]"; }

TEST(TimelineSVG, DrawsEachOutputsSlotsInItsLane) {
  auto now = T("2024-06-10T12:00:00+03:00");
  auto p = plan(shopManifest(), now);
  // The expected numbers come from the plan itself, so the test compares the drawing with its
  // input and doesn't depend on how many slots the planner makes.
  std::map<std::string, std::map<std::string, int>> roles;  // per output
  for (const auto& s : p.tl.Slots) ++roles[s.Output][std::string(playout::SlotRoleText(s.Role))];
  // These floors keep the later comparisons from passing on an empty plan, where zero drawn would
  // equal zero planned.
  ASSERT_GT(roles["audio-1"]["music"], 100);
  ASSERT_GT(roles["audio-1"]["ad"], 5);
  ASSERT_GT(roles["audio-1"]["linked"], 0);
  ASSERT_GT(roles["screen"]["slide"], 100);
  size_t ducks = 0;
  for (const auto& o : p.tl.Overlays) ducks += o.Output == "audio-1";
  ASSERT_GT(ducks, 0u);

  SvgDoc doc(app::DrawTimeline(p.tl, p.pic));
  ASSERT_TRUE(doc.Ok());
  EXPECT_EQ(doc.number("count(//s:g[@class='out'])"), 3);
  EXPECT_EQ(doc.Text(lane(1) + "/s:text[1]/text()"), "audio-1");
  EXPECT_EQ(doc.Text(lane(2) + "/s:text[1]/text()"), "screen");
  EXPECT_EQ(doc.Text(lane(3) + "/s:text[1]/text()"), "wall");
  // Counts the rects of lane n that carry a class. The attribute and the name are both padded with
  // spaces, so a whole word must match: "on" is found in "m0 on" but would not be found in "one".
  auto count = [&](int n, const std::string& cls) {
    return doc.number("count(" + lane(n) + "/s:rect[contains(concat(' ', @class, ' '), ' " + cls + " ')])");
  };
  // Music slots are spread over two classes, as the slides are below, so just the sum can be
  // compared with the plan.
  EXPECT_EQ(count(1, "m0") + count(1, "m1"), roles["audio-1"]["music"]);
  EXPECT_EQ(count(1, "ad"), roles["audio-1"]["ad"]);
  EXPECT_EQ(count(1, "ln"), roles["audio-1"]["linked"]);
  EXPECT_EQ(count(1, "dk"), double(ducks));
  EXPECT_EQ(count(2, "s0") + count(2, "s1"), roles["screen"]["slide"]);
  EXPECT_EQ(count(2, "ad"), roles["screen"]["ad"]);

  // The day opens at the left edge of the lanes; a three-minute track is 7.5 pixels wide, and the
  // hostile title reads back as it was.
  auto first = std::find_if(p.tl.Slots.begin(), p.tl.Slots.end(), [](const auto& s) { return s.Output == "audio-1"; });
  ASSERT_EQ(first->Start, T("2024-06-10T08:00:00+03:00"));
  ASSERT_EQ(first->Role, playout::SlotRole::Music);
  // The first rect in a lane is its background, of class lane, so the first slot is the second
  // rect.
  std::string firstRect = lane(1) + "/s:rect[2]";
  EXPECT_EQ(doc.Text(firstRect + "/@x"), "170");
  // An hour is 150 pixels wide and the lanes begin at x = 170. Three minutes are 0.05 of an hour,
  // and 0.05 * 150 = 7.5.
  EXPECT_EQ(doc.Text(firstRect + "/@width"), "7.5");
  // The tooltip goes on after the title, so just its beginning is compared.
  EXPECT_EQ(doc.Text(firstRect + "/s:title").substr(0, first->Title.size()), first->Title);
  // The expression is XPath and not XML, so & and < stand in it as they are. An XPath 1.0 literal
  // can't escape its own quote, so the prefix stops before the single quotes of the hostile title.
  EXPECT_GT(doc.number("count(" + lane(1) + "/s:rect/s:title[starts-with(., 'Rock & Roll <Live> \"Best\"')])"), 0);

  // One slot per lane is on air at the plan's instant, and it covers the instant.
  for (int n : {1, 2, 3}) {
    // The plan's instant is 12:00, four hours after opening, so it lies at 170 + 4 * 150 = 770.
    // The slot must begin at or before that point and end at or after it; the 0.1 allows for
    // rounded coordinates.
    ASSERT_EQ(count(n, "on"), 1) << n;
    double x = std::stod(doc.Text(lane(n) + "/s:rect[contains(@class, ' on')]/@x"));
    double w = std::stod(doc.Text(lane(n) + "/s:rect[contains(@class, ' on')]/@width"));
    EXPECT_LE(x, 170 + 4 * 150 + 0.1);
    EXPECT_GE(x + w, 170 + 4 * 150 - 0.1);
  }
  // Hour ticks from 08:00 to 22:00.
  EXPECT_EQ(doc.number("count(//s:line[@class='tick'])"), 15);
}

// The hours run from 18:00 to 02:00, and the plan is made at 01:00, while the opening that began
// the evening before is still going on. Its remaining slots belong to the picture although they
// come before the next opening.
TEST(TimelineSVG, YesterdaysLateSlotsStandBeforeTodaysOpening) {
  json m = shopManifest();
  m["settings"]["hours.open"] = "18:00";
  m["settings"]["hours.close"] = "02:00";
  auto now = T("2024-06-10T01:00:00+03:00");
  auto p = plan(m, now);
  SvgDoc doc(app::DrawTimeline(p.tl, p.pic));
  ASSERT_TRUE(doc.Ok());
  size_t early = 0;
  // Yesterday's hours end at 02:00, so a slot that starts earlier belongs to them.
  for (const auto& s : p.tl.Slots) early += s.Output == "audio-1" && s.Start < T("2024-06-10T02:00:00+03:00");
  ASSERT_GT(early, 0u);
  // The picture starts at the first of yesterday's slots, all drawn before today's opening.
  base::Time first = p.pic.open;
  for (const auto& s : p.tl.Slots) first = std::min(first, s.Start);
  // Durations count nanoseconds, and 3.6e12 of them make an hour. If the earliest slot began 17
  // hours before opening, the opening would lie at 170 + 17 * 150 = 2720 and the limit at 2719.
  // The pixel taken off keeps a slot that starts exactly at opening out of the count, even after
  // rounding.
  double open = 170 + double((p.pic.open - first).count()) / 3.6e12 * 150 - 1;
  // The lane's background and the ducking marks are rects too, but they are not slots, so they are
  // left out.
  EXPECT_EQ(doc.number("count(" + lane(1) + "/s:rect[@x < " + std::to_string(open) +
                       " and @class != 'lane' and @class != 'dk'])"),
            double(early));
  EXPECT_EQ(doc.number("count(//s:line[@class='day'])"), 1);  // the midnight after today's opening
}

// A hand-made timeline for the marks no plan of a fixed manifest makes on its own.
struct Fixture {
  playout::Timeline tl;
  app::DayPicture pic;
  // The picture refers to this set by pointer, and just in the test that sets pic.cached. The set
  // lives in the fixture, so it outlasts the drawing.
  std::unordered_set<std::string> cached{"cached-digest"};

  // One audio output and a twelve-hour day in UTC, so positions are easy to work out: 09:00 lies
  // at 170 + 150 = 320.
  Fixture() {
    pic.outputs = {playout::Output{.ID = "audio-1",
                                   .Kind = playout::OutputKind::Audio,
                                   .KindText = "",
                                   .Orientation = "",
                                   .MaxProfile = "",
                                   .VideoSoundPolicy = ""}};
    pic.zone = base::UTCZone();
    pic.now = T("2024-06-10T12:00:00Z");
    pic.open = T("2024-06-10T08:00:00Z");
    pic.close = T("2024-06-10T20:00:00Z");
  }
  // Adds a one-minute music slot on audio-1. The reference returned is good until the next add,
  // which may move the vector's elements, so callers change the slot at once.
  playout::Slot& add(const std::string& title, const char* start, const std::string& asset) {
    playout::Slot s;
    s.Start = T(start);
    s.DurationMS = 60'000;
    s.Output = "audio-1";
    s.Role = playout::SlotRole::Music;
    s.ItemID = "item";
    s.Title = title;
    s.Asset = asset;
    tl.Slots.push_back(s);
    return tl.Slots.back();
  }
};

TEST(TimelineSVG, EscapesEveryTextSoTheFileParses) {
  // A title and what the parser must give back. XML 1.0 has no way to write most control
  // characters, U+FFFE or U+FFFF, so each becomes U+FFFD, as does each byte of malformed UTF-8. A
  // bare carriage return would be read as a line feed, so it must be written as a reference. The
  // NUL case states its length, 16, and splits its literal because "\x07" followed by "e" would
  // read as one longer hex escape.
  struct Case {
    std::string title, reads;
  } cases[] = {
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},
      {"a & b \"c\" 'd' ]]> e", "a & b \"c\" 'd' ]]> e"},
      {std::string("nul\0bell\x07"
                   "esc\x1b"
                   "vt\x0b",
                   16),
       "nul\uFFFDbell\uFFFDesc\uFFFDvt\uFFFD"},
      {"tab\tline\nfeed", "tab\tline\nfeed"},
      {"cr\r", "cr\r"},
      {"bad \xff\xfe utf-8 \xc3", "bad \uFFFD\uFFFD utf-8 \uFFFD"},
      {"surrogate \xed\xa0\x80 overlong \xc0\xaf", "surrogate \uFFFD\uFFFD\uFFFD overlong \uFFFD\uFFFD"},
      {"nonchar \xef\xbf\xbe \xef\xbf\xbf", "nonchar \uFFFD \uFFFD"},
      {"kept: \u00e9 \u4e2d \U0001F3B5 \x7f", "kept: \u00e9 \u4e2d \U0001F3B5 \x7f"},
  };
  Fixture f;
  // Each text serves twice, as a slot's title and as an output ID that the picture doesn't list,
  // so each case also gets a lane of its own.
  for (const auto& c : cases) f.add(c.title, "2024-06-10T09:00:00Z", "").Output = c.title;
  SvgDoc doc(app::DrawTimeline(f.tl, f.pic));
  ASSERT_TRUE(doc.Ok());
  auto labels = doc.texts("//s:g[@class='out']/s:text[1]/s:title");
  auto tips = doc.texts("//s:g[@class='out']/s:rect[@class!='lane']/s:title");
  ASSERT_EQ(labels.size(), std::size(cases) + 1);
  ASSERT_EQ(tips.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(labels[i + 1], cases[i].reads);  // output IDs, in lanes after the named output
    EXPECT_EQ(tips[i].substr(0, cases[i].reads.size()), cases[i].reads);
  }
}

TEST(TimelineSVG, MarksMissingFilesAndWarnings) {
  Fixture f;
  f.add("cached", "2024-06-10T09:00:00Z", "cached-digest");
  // Of the three slots just this one is hatched: the first has its digest in the cached set, and
  // the third has no asset to look for.
  f.add("not cached", "2024-06-10T09:01:00Z", "missing-digest");
  f.add("no file", "2024-06-10T09:02:00Z", "");
  auto warn = [&](const char* code, const char* at, const char* output) {
    f.tl.Warnings.push_back(playout::Warning{.Code = code, .At = T(at), .Output = output, .Detail = "detail"});
  };
  warn("ad_late", "2024-06-10T10:00:00Z", "audio-1");
  warn("ad_dropped", "2024-06-10T19:59:00Z", "audio-1");
  warn("missing_file", "2024-06-10T11:00:00Z", "audio-1");
  warn("no_music", "2024-06-10T08:00:00Z", "audio-1");
  warn("bad_config", "2024-06-10T00:00:00Z", "");
  warn("ad_late", "2024-06-11T10:00:00Z", "audio-1");  // off the picture

  f.pic.cached = &f.cached;
  SvgDoc doc(app::DrawTimeline(f.tl, f.pic));
  ASSERT_TRUE(doc.Ok());
  auto hatched = doc.texts(lane(1) + "/s:rect[contains(concat(' ', @class, ' '), ' x ')]/s:title");
  ASSERT_EQ(hatched.size(), 1u);
  EXPECT_EQ(hatched[0].substr(0, 10), "not cached");
  EXPECT_NE(hatched[0].find("missing-digest is not cached"), std::string::npos);

  // Each warning code has its own mark: a path for a late or dropped ad, a rect for a missing
  // file, and a circle for no_music, which has no shape of its own here.
  EXPECT_EQ(doc.number("count(" + lane(1) + "/s:path[@class='late'])"), 1);
  EXPECT_EQ(doc.number("count(" + lane(1) + "/s:path[@class='drop'])"), 1);
  EXPECT_EQ(doc.number("count(" + lane(1) + "/s:rect[@class='miss'])"), 1);
  EXPECT_EQ(doc.number("count(" + lane(1) + "/s:circle[@class='warn'])"), 1);
  EXPECT_EQ(doc.Text(lane(1) + "/s:path[@class='late']/s:title"), "ad_late at 10:00:00: detail");
  // The late mark stands at its instant: two hours after opening.
  EXPECT_EQ(doc.Text(lane(1) + "/s:path[@class='late']/@d").substr(0, 5), "M470 ");
  // The warnings no lane shows are listed below the lanes.
  auto notes = doc.texts("//s:g[@class='notes']/s:text");
  // One warning names no output and the other falls after the picture's close. A note gives the
  // full date, unlike a mark in a lane, and names the output if there is one.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "bad_config at 2024-06-10T00:00:00Z: detail");
  EXPECT_EQ(notes[1], "ad_late on audio-1 at 2024-06-11T10:00:00Z: detail");
}

TEST(TimelineSVG, HourTicksFollowTheStoresZone) {
  struct Case {
    const char* zone;
    const char* open;
    const char* close;
    // Both ends count, so a day of 25 hours has 26 lines and one of 23 hours has 24.
    int ticks;  // lines at whole local hours, midnights included
  } cases[] = {
      {"Europe/Kyiv", "2024-06-10T08:00:00+03:00", "2024-06-10T22:00:00+03:00", 15},
      {"Asia/Kathmandu", "2024-06-10T08:00:00+05:45", "2024-06-10T22:00:00+05:45", 15},
      {"America/St_Johns", "2024-06-10T08:00:00-02:30", "2024-06-10T22:00:00-02:30", 15},
      // The clocks go back an hour: 03:00 comes twice in a day of 25 hours.
      {"Europe/Kyiv", "2024-10-27T00:00:00+03:00", "2024-10-28T00:00:00+02:00", 26},
      // And forward: 03:00 never comes.
      {"Europe/Kyiv", "2024-03-31T00:00:00+02:00", "2024-04-01T00:00:00+03:00", 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.open);
    Fixture f;
    f.pic.zone = *base::LoadZone(c.zone);
    f.pic.open = T(c.open);
    f.pic.close = T(c.close);
    f.pic.now = f.pic.open;
    SvgDoc doc(app::DrawTimeline(f.tl, f.pic));
    ASSERT_TRUE(doc.Ok());
    EXPECT_EQ(doc.number("count(//s:line[@class='tick' or @class='day'])"), c.ticks);
    // Opening is a whole local hour, so the first line stands at the left edge. Ticks at whole UTC
    // hours would fail for Kathmandu: 08:00 there is 02:15 UTC, and the next UTC hour would fall
    // 45 minutes in, at x = 282.5.
    EXPECT_EQ(doc.Text("(//s:line[@class='tick' or @class='day'])[1]/@x1"), "170");
  }
}

}  // namespace
