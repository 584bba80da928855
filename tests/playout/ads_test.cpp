/*
 * Follows ad campaigns from their schedule to slots on the timeline, one stage at a time.
 * Schedules first become instants within the opening hours, then requests per output, where days,
 * bounds, languages and missing files are sorted out. Requests are joined into blocks, competitors
 * inside a block are spread, and a block is placed once it is due. Some tests call a single stage
 * with handmade input, others run the whole Build and look at the slots. Requests and plays point
 * to campaigns, items and renditions, so whatever owns those must outlive them.
 */
#include <gtest/gtest.h>

#include <deque>

#include "fixture.h"
#include "playout/calendar.h"
#include "playout/engine.h"

namespace playout {
namespace {

using namespace testing;
using namespace std::chrono;

// Clock times carry no date, so a play after midnight looks like one early the same day; tests of
// night shops compare S(t) where the date matters.
std::vector<std::string> clocks(const std::vector<Time>& ts) {
  std::vector<std::string> r;
  for (const auto& t : ts) r.push_back(Clock(t));
  return r;
}

// mid is the start of the day, open and close are the instants of the opening hours. With 20:00 to
// 02:00, close lies on the date after mid.
struct Window {
  Time mid, open, close;
};

// Only the date and zone of day matter to the result, as the hours come from open and close. Both
// must be texts openingHours accepts, since the result is used right after the check.
Window window(const std::string& open, const std::string& close, const std::string& day = "2024-06-10T12:00:00+03:00") {
  Input in = Day(day);
  in.Config.Open = open;
  in.Config.Close = close;
  auto h = openingHours(in);
  EXPECT_TRUE(h.has_value());
  return {dayStart(in.Day, in.Location), h->open, h->close};
}

// n goes to the one count that type uses. For "fixed" and for unknown types it is dropped, so
// these keep the default counts.
Campaign scheduled(const std::string& type, int64_t n, const std::string& from = "", const std::string& to = "") {
  Campaign c;
  c.ID = "abc";
  c.Schedule.Type = type;
  if (type == "every") c.Schedule.EveryMinutes = n;
  if (type == "per_hour") c.Schedule.PerHour = n;
  if (type == "per_day") c.Schedule.PerDay = n;
  c.Schedule.From = from;
  c.Schedule.To = to;
  return c;
}

TEST(RequestTimes, ScheduleTypes) {
  Window day = window("08:00", "22:00");
  auto times = [&](const Campaign& c) { return clocks(requestTimes(c, day.mid, day.open, day.close)); };

  // Four an hour is a step of 15 minutes. The first play comes 7:30 into the window and the fourth
  // at 10:52:30; the next would be 11:07:30, past the end.
  auto perHour = times(scheduled("per_hour", 4, "10:00", "11:00"));
  EXPECT_EQ(perHour, (std::vector<std::string>{"10:07:30", "10:22:30", "10:37:30", "10:52:30"}));

  // Fourteen open hours at one play an hour give 14 occurrences, each 3:45 past the hour.
  auto every = times(scheduled("every", 60));
  ASSERT_EQ(every.size(), 14u);
  EXPECT_EQ(every.front(), "08:03:45");
  EXPECT_EQ(every[1], "09:03:45");
  EXPECT_EQ(every.back(), "21:03:45");

  // Twelve hours divided by three are shares of four hours, and each play falls in the middle of
  // its share: 08:00 plus 2 hours is 10:00, then 14:00 and 18:00.
  EXPECT_EQ(times(scheduled("per_day", 3, "08:00", "20:00")),
            (std::vector<std::string>{"10:00:00", "14:00:00", "18:00:00"}));
  // A window that ends before it starts, an unknown type and an interval of zero all give an empty
  // list instead of an error.
  EXPECT_TRUE(times(scheduled("per_day", 3, "12:00", "11:00")).empty());
  EXPECT_TRUE(times(scheduled("weekly", 3)).empty());
  EXPECT_TRUE(times(scheduled("every", 0)).empty());
  // Unparsable narrowing texts are ignored.
  EXPECT_EQ(times(scheduled("per_day", 1, "noon", "x")), (std::vector<std::string>{"15:00:00"}));

  // Above 1800 per hour half a step is under a second: no offset, one every 1.8 s, rounded.
  auto dense = times(scheduled("per_hour", 2000, "09:00", "09:01"));
  ASSERT_GE(dense.size(), 3u);
  EXPECT_EQ(dense[0], "09:00:00");  // 0.45 s rounds down
  EXPECT_EQ(dense[1], "09:00:02");  // 2.25 s
  EXPECT_EQ(dense[2], "09:00:04");  // 4.05 s

  // An interval too long for a 64-bit duration still gives its one occurrence, or none.
  auto huge = requestTimes(scheduled("every", INT64_MAX / 2), day.mid, day.open, day.close);
  // A step that wrapped around to a small or negative number would show up here as a long list.
  EXPECT_LE(huge.size(), 1u);
}

TEST(RequestTimes, FixedTimesAndNightShops) {
  Campaign c = scheduled("fixed", 0);
  c.Schedule.Times = {"01:00", "21:00", "bad", "07:00"};
  Window night = window("20:00", "02:00");
  // The result keeps the order of Times and is not sorted: 01:00 comes first although it lies on
  // the later date. "bad" is skipped. 07:00 is before the opening, so it moves to the next date,
  // where it is past the 02:00 closing and drops out.
  auto got = requestTimes(c, night.mid, night.open, night.close);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(S(got[0]), "2024-06-11T01:00:00+03:00");
  EXPECT_EQ(S(got[1]), "2024-06-10T21:00:00+03:00");
  Window day = window("08:00", "22:00");
  // In the day shop both 01:00 and 07:00 are before the opening at 08:00; on the next date they
  // lie past closing, so only 21:00 remains.
  EXPECT_EQ(clocks(requestTimes(c, day.mid, day.open, day.close)), (std::vector<std::string>{"21:00:00"}));
}

// "from" and "to" before the opening of a shop open past midnight lie on the next date, like
// fixed times; a daytime "from" that the next date would put past closing narrows nothing, and a
// daytime window that ends before the opening plays nothing.
TEST(RequestTimes, WindowPastMidnight) {
  // How the night cases work out: in 21:00-08:00 the end moves to the next date and is cut to the
  // closing at 02:00. In 08:00-22:00 the start would land past closing, so it is ignored and plays
  // run from 20:00. In 19:00-20:00 the window ends just as the shop opens, which leaves nothing.
  Window night = window("20:00", "02:00");
  Window day = window("08:00", "22:00");
  struct Case {
    const char* from;
    const char* to;
    Window w;
    std::string first, last;  // RFC 3339, empty: no occurrences
  } cases[] = {
      {"22:00", "01:00", night, "2024-06-10T22:00:00+03:00", "2024-06-11T00:59:00+03:00"},
      {"00:30", "", night, "2024-06-11T00:30:00+03:00", "2024-06-11T01:59:00+03:00"},
      {"08:00", "22:00", night, "2024-06-10T20:00:00+03:00", "2024-06-10T21:59:00+03:00"},
      {"21:00", "08:00", night, "2024-06-10T21:00:00+03:00", "2024-06-11T01:59:00+03:00"},
      {"12:00", "11:00", day, "", ""},
      {"09:00", "18:00", night, "", ""},
      {"03:00", "05:00", night, "", ""},
      {"19:00", "20:00", night, "", ""},
      {"09:00", "21:00", night, "2024-06-10T20:00:00+03:00", "2024-06-10T20:59:00+03:00"},
      {"09:00", "01:00", night, "2024-06-10T20:00:00+03:00", "2024-06-11T00:59:00+03:00"},
      {"09:00", "", night, "2024-06-10T20:00:00+03:00", "2024-06-11T01:59:00+03:00"},
      {"07:00", "09:00", day, "2024-06-10T08:00:00+03:00", "2024-06-10T08:59:00+03:00"},
  };
  for (const auto& c : cases) {
    // Sixty an hour is one play a minute, so the first and last occurrences show the edges of the
    // window to the minute. An end at 01:00 is exclusive and gives 00:59 as the last.
    Campaign camp = scheduled("per_hour", 60, c.from, c.to);
    auto got = requestTimes(camp, c.w.mid, c.w.open, c.w.close);
    std::string what = std::string(c.from) + "-" + c.to;
    if (c.first.empty()) {
      EXPECT_TRUE(got.empty()) << what;
      continue;
    }
    // Stops before front() and back() are called on an empty list.
    ASSERT_FALSE(got.empty()) << what;
    // One a minute, at a second past the minute set by the campaign's offset.
    EXPECT_EQ(S(got.front()).substr(0, 16), c.first.substr(0, 16)) << what;
    // Sixteen characters reach from the year to the minute, so the date is checked along with the
    // time.
    EXPECT_EQ(S(got.back()).substr(0, 16), c.last.substr(0, 16)) << what;
  }
}

// A shop open 20:00 to 02:00 with hourly campaigns limited to 09:00-18:00, 03:00-05:00 and
// 22:00-01:00: only the last one meets the opening hours, and it plays inside its window.
TEST(Build, CampaignWindowsOutsideTheOpeningHoursPlayNothing) {
  Input in = Day();
  in.Config.Open = "20:00";
  in.Config.Close = "02:00";
  in.Outputs = {Out("a", "audio")};
  in.Music = {Music("m1", 180000), Music("m2", 200000)};
  struct Span {
    const char* id;
    const char* from;
    const char* to;
  } windows[] = {{"day", "09:00", "18:00"}, {"dawn", "03:00", "05:00"}, {"late", "22:00", "01:00"}};
  for (const auto& w : windows) {
    // Fixed supplies the campaign with its creative; its empty list of times no longer matters
    // once the type is changed to "every".
    Campaign c = Fixed(w.id, {}, {Made("audio", {Spot(w.id, "audio", 15000)})});
    c.Schedule.Type = "every";
    c.Schedule.EveryMinutes = 60;
    c.Schedule.From = w.from;
    c.Schedule.To = w.to;
    c.Schedule.Hard = true;  // so that each spot starts at its occurrence
    in.Campaigns.push_back(c);
  }
  Timeline tl = Build(in);
  size_t late = 0;
  for (const auto& s : SlotsOf(tl, "a")) {
    // Music fills the rest of the night and says nothing about the windows.
    if (s.Role != SlotRole::Ad) continue;
    EXPECT_EQ(s.Campaign, "late") << S(s.Start);
    EXPECT_FALSE(s.Start < T("2024-06-10T22:00:00+03:00", in.Location)) << S(s.Start);
    EXPECT_TRUE(s.Start < T("2024-06-11T01:00:00+03:00", in.Location)) << S(s.Start);
    ++late;
  }
  // An hourly play between 22:00 and 01:00 gives three. The count also keeps the test from passing
  // when no ad was placed and the checks in the loop never ran.
  EXPECT_EQ(late, 3u);
}

TEST(Active, DaysAndBounds) {
  // 14 June 2024 is a Friday and the 15th a Saturday. Schedule days count from Monday as 1, so {6,
  // 7} is the weekend.
  Window friday = window("08:00", "22:00", "2024-06-14T12:00:00+03:00");
  Window saturday = window("08:00", "22:00", "2024-06-15T12:00:00+03:00");
  Campaign weekend = scheduled("fixed", 0);
  weekend.Schedule.Days = {6, 7};
  EXPECT_TRUE(active(weekend, saturday.open, saturday.close));
  EXPECT_FALSE(active(weekend, friday.open, friday.close));

  Campaign c = scheduled("fixed", 0);
  // A start at the very moment of closing is too late for the day, while one second earlier is
  // enough. The end is exclusive as well: a campaign that ends at 08:00 is already over when the
  // shop opens at 08:00.
  c.Starts = T("2024-06-14T22:00:00+03:00");
  EXPECT_FALSE(active(c, friday.open, friday.close));
  c.Starts = T("2024-06-14T21:59:59+03:00");
  EXPECT_TRUE(active(c, friday.open, friday.close));
  // An empty time means no bound, so from here on only the end decides.
  c.Starts = {};
  c.Ends = T("2024-06-14T08:00:00+03:00");
  EXPECT_FALSE(active(c, friday.open, friday.close));
}

TEST(Active, BoundsFarFromTodayAsTheServerWritesThem) {
  // "Never ends" is often written as the last day of year 9999, "always started" as a long-gone
  // year: neither may wrap around into a bound that stops the campaign today.
  Window day = window("08:00", "22:00");
  // A 64-bit count of nanoseconds from 1970 reaches only from about 1677 to 2262. The years 1600,
  // 2999 and 9999 lie outside such a range, on both sides.
  struct Case {
    const char* json;
    bool active;
  } cases[] = {
      {R"({"id":"c","ends":"9999-12-31T23:59:59Z"})", true},
      {R"({"id":"c","ends":"2999-01-01T00:00:00+02:00"})", true},
      {R"({"id":"c","starts":"1600-01-01T00:00:00Z"})", true},
      {R"({"id":"c","starts":"0001-01-01T00:00:00Z","ends":"0001-01-01T00:00:00Z"})", true},  // both unbounded
      {R"({"id":"c","starts":"9999-12-31T00:00:00Z"})", false},
      {R"({"id":"c","ends":"1600-01-01T00:00:00Z"})", false},
  };
  for (const auto& c : cases) {
    Campaign camp;
    // The bounds go in as JSON, so reading them is tested together with the comparison that
    // follows.
    ASSERT_TRUE(FromJSON(nlohmann::json::parse(c.json), camp).has_value()) << c.json;
    EXPECT_EQ(active(camp, day.open, day.close), c.active) << c.json;
  }
}

TEST(AdRequests, CampaignBoundsWeekdaysAfterMidnight) {
  // Friday only, in a shop open 20:00 to 02:00: the plays after midnight belong to Friday.
  Campaign c = Fixed("fri", {"21:00", "01:00"}, {Made("audio", {Spot("s", "audio", 30000)})});
  c.Schedule.Days = {5};
  Input fri = Day("2024-06-14T21:00:00+03:00");
  fri.Config.Open = "20:00";
  fri.Config.Close = "02:00";
  fri.Campaigns = {c};
  Engine e(fri);
  // Both plays belong to the day that opened on Friday at 20:00, though the second falls on
  // Saturday's date.
  auto reqs = e.AdRequests(Out("a", "audio"));
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(S(reqs[1].at), "2024-06-15T01:00:00+03:00");
  Input sat = fri;
  // The same campaign asked for the day that opens on Saturday: its 01:00 play would fall on
  // Sunday's date, and the weekday of the opening day rules out both times.
  sat.Day = T("2024-06-15T21:00:00+03:00", sat.Location);
  Engine es(sat);
  EXPECT_TRUE(es.AdRequests(Out("a", "audio")).empty());

  // Ends inside the day keeps the earlier occurrences, Starts inside the day the later ones.
  Input in = Day();
  Campaign bounded = Fixed("b", {"09:00", "12:00", "15:00"}, {Made("audio", {Spot("s", "audio", 30000)})});
  bounded.Ends = T("2024-06-10T12:00:00+03:00");
  Campaign late = bounded;
  late.ID = "l";
  late.Ends = {};
  late.Starts = T("2024-06-10T12:00:00+03:00");
  in.Campaigns = {bounded, late};
  Engine eb(in);
  std::vector<std::string> got;
  for (const auto& r : eb.AdRequests(Out("a", "audio"))) got.push_back(r.campaign->ID + "@" + Clock(r.at));
  // At 12:00 sharp the campaign that ends then no longer plays and the one that starts then does,
  // so two campaigns can hand over at an instant without playing twice.
  EXPECT_EQ(got, (std::vector<std::string>{"b@09:00:00", "l@12:00:00", "l@15:00:00"}));
}

// A campaign a second that starts at 23:50 makes 86,400 instants a day but only 600 that can
// play: only those count toward the build's bound, and an output that loses spots to the bound is
// told so.
TEST(AdRequests, BoundCountsOnlyOccurrencesThatCanPlay) {
  Input in = Day();
  // Equal opening and closing times mean a shop open around the clock, here from midnight to
  // midnight.
  in.Config.Open = "00:00";
  in.Config.Close = "00:00";
  Campaign c = Fixed("late", {}, {Made("audio", {Spot("s", "audio", 15000)})});
  c.Schedule.Type = "per_hour";
  c.Schedule.PerHour = 3600;
  c.Starts = T("2024-06-10T23:50:00+03:00", in.Location);
  in.Campaigns = {c};
  Engine e(in);
  // Two outputs ask the same engine, and both draw on its one allowance: 600 instants each, 1200
  // together.
  for (const char* out : {"a", "b"}) {
    auto reqs = e.AdRequests(Out(out, "audio"));
    ASSERT_EQ(reqs.size(), 600u) << out;
    EXPECT_EQ(Clock(reqs.front().at), "23:50:00") << out;
  }
  EXPECT_EQ(e.occurrencesLeft, kMaxOccurrencesPerBuild - 1200);
  EXPECT_TRUE(WarningsOf(e.tl, "ad_limit").empty());

  // Lowers what is left of the allowance instead of creating 100,000 requests. Output c could play
  // 600 but gets the first 100 and one warning.
  e.occurrencesLeft = 100;
  EXPECT_EQ(e.AdRequests(Out("c", "audio")).size(), 100u);
  auto limit = WarningsOf(e.tl, "ad_limit");
  ASSERT_EQ(limit.size(), 1u);
  EXPECT_EQ(limit[0].Output, "c");
  // The text names the bound of the whole build, not the 100 that were left for this output.
  EXPECT_EQ(limit[0].Detail, "more than 100000 ad occurrences: from campaign late on, the rest are left out");
}

TEST(AdRequests, CreativeInterleavingAndOrder) {
  // wa and wb are the weights of creatives A and B. The display creative between them cannot play
  // on an audio output, and the expected strings show that it takes no turn in the rotation.
  auto order = [](int64_t wa, int64_t wb) {
    Input in = Day();
    std::vector<std::string> times;
    for (int h = 9; h < 15; ++h) times.push_back(std::to_string(h) + ":00");
    in.Campaigns = {Fixed("c", times,
                          {Made("audio", {Spot("A", "audio", 1000)}, wa), Made("display", {Spot("X", "image", 1000)}),
                           Made("audio", {Spot("B", "audio", 1000)}, wb)})};
    Engine e(in);
    std::string s;
    // Each request carries the creative chosen for its occurrence, so six hourly times spell out
    // six turns.
    for (const auto& r : e.AdRequests(Out("a", "audio"))) s += r.plays[0].item->ID;
    return s;
  };
  // With weights 2 and 1 each run of three turns holds A twice and B once, and B comes between the
  // two. Weights of zero act as equal weights.
  EXPECT_EQ(order(2, 1), "ABAABA");
  EXPECT_EQ(order(0, 0), "ABABAB");

  Input in = Day();
  // One audio creative per campaign, so the item's ID tells which campaign a request came from.
  auto spot = [](const std::string& id) { return std::vector<Creative>{Made("audio", {Spot(id, "audio", 1000)})}; };
  Campaign low = Fixed("a-low", {"10:00"}, spot("low"));
  low.Priority = 1;
  Campaign high = Fixed("z-high", {"10:00"}, spot("high"));
  high.Priority = 5;
  Campaign tieB = Fixed("b", {"10:00"}, spot("tieB"));
  tieB.Priority = 1;
  in.Campaigns = {low, tieB, high};
  Engine e(in);
  std::string s;
  for (const auto& r : e.AdRequests(Out("a", "audio"))) s += r.plays[0].item->ID + " ";
  // At the same instant priority 5 goes before priority 1, although that campaign is listed last.
  // The two with equal priority follow as a-low, then b.
  EXPECT_EQ(s, "high low tieB ");
}

TEST(AdRequests, MissingVariantsAndFiles) {
  Input in = Day();
  in.Config.Language.Primary = "uk";
  in.Config.Language.Extra = {"ru"};
  in.Config.Language.Mode = LanguageMode::Sequence;
  // Only the file of uk1 is present. A variant without its file is left out with a warning, while
  // the occurrence still plays with the variants that remain.
  in.Available = std::unordered_set<std::string>{Asset("uk1")};
  in.Campaigns = {
      Fixed("c1", {"10:00"}, {Made("audio", {Spot("uk1", "audio", 1000, "uk"), Spot("ru1", "audio", 1000, "ru")})}),
      Fixed("c2", {"11:00"}, {Made("audio", {Spot("en2", "audio", 1000, "en")})})};
  Engine e(in);
  // c1 wants uk and then ru and keeps uk alone. c2 has only en, which is neither the primary nor
  // an extra language, so it makes no request at all.
  auto reqs = e.AdRequests(Out("a", "audio"));
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].plays.size(), 1u);
  EXPECT_EQ(reqs[0].plays[0].item->ID, "uk1");
  ASSERT_EQ(e.tl.Warnings.size(), 2u);
  EXPECT_EQ(e.tl.Warnings[0].Code, "missing_file");
  EXPECT_EQ(e.tl.Warnings[0].Detail, "ad ru1 (ru) has no playable file on a");
  // The file of en2 is absent too, but the language is settled first, so the warning is about the
  // variant and not the file.
  EXPECT_EQ(e.tl.Warnings[1].Code, "no_variant");
  EXPECT_EQ(e.tl.Warnings[1].Detail, "campaign c2: no variant for language uk");
  EXPECT_EQ(S(e.tl.Warnings[1].At), "2024-06-10T11:00:00+03:00");
}

// Requests for buildBlocks, each one play of durMS by its own campaign.
struct Blocks : ::testing::Test {
  Input in = Day();
  // A deque keeps its elements in place when more are added at the end. A vector could move them
  // and leave the pointers in earlier requests dangling.
  std::deque<Campaign> campaigns;  // requests point into these
  std::deque<Item> items;
  // Each call creates a campaign with an ID of its own, c0, c1 and so on, so two requests never
  // share a campaign even when their advertiser is the same.
  Request req(const std::string& at, const std::string& advertiser, int64_t durMS, bool hard = false,
              const std::string& category = "") {
    Campaign c;
    c.ID = "c" + std::to_string(campaigns.size());
    c.Advertiser = advertiser;
    c.Category = category;
    campaigns.push_back(c);
    items.push_back(Spot(c.ID + "-" + category, "audio", durMS));
    Request r;
    r.at = T("2024-06-10T" + at + "+03:00", in.Location);
    r.hard = hard;
    r.campaign = &campaigns.back();
    r.plays = {AdPlay{.item = &items.back(),
                      .rendition = &items.back().Renditions[0],
                      .durMS = durMS,
                      .campaign = &campaigns.back(),
                      .linked = -1}};
    return r;
  }
};

TEST_F(Blocks, GroupingRules) {
  // Must be set before the engine is built from in.
  in.Config.Language.PauseBetween = milliseconds(800);
  Engine e(in);
  struct Case {
    const char* name;
    std::vector<Request> reqs;
    size_t blocks;
  };
  std::vector<Case> cases;
  // One advertiser does not get two spots in a block, even though time and length would allow it;
  // the next case differs only in the advertiser.
  cases.push_back({"same advertiser 30 s apart", {req("10:00:00", "x", 30000), req("10:00:30", "x", 30000)}, 2});
  cases.push_back({"other advertisers", {req("10:00:00", "x", 30000), req("10:00:30", "y", 30000)}, 1});
  cases.push_back({"beyond tolerance", {req("10:00:00", "x", 30000), req("10:03:01", "y", 30000)}, 2});
  // The tolerance of three minutes is inclusive: 10:03:00 still joins the block of 10:00:00, one
  // second more does not.
  cases.push_back({"at the tolerance", {req("10:00:00", "x", 30000), req("10:03:00", "y", 30000)}, 1});
  // The pause is played only between spots of one campaign, so it does not count between two.
  cases.push_back({"too long", {req("10:00:00", "x", 60000), req("10:00:10", "y", 60001)}, 2});
  // The limit is 120 s of spots: 60,000 and 60,000 ms just fit, while 60,001 ms in the case above
  // makes 120,001 and opens a second block.
  cases.push_back({"fits exactly", {req("10:00:00", "x", 60000), req("10:00:10", "y", 60000)}, 1});
  cases.push_back(
      {"hard joins nothing later", {req("10:00:00", "x", 1000, true), req("10:00:10", "y", 1000, true)}, 2});
  // Equal instants are the one way for a hard request to join, and the block must be hard too.
  cases.push_back({"hard joins hard at once", {req("10:00:00", "x", 1000, true), req("10:00:00", "y", 1000, true)}, 1});
  cases.push_back({"hard never joins soft", {req("10:00:00", "x", 1000), req("10:00:00", "y", 1000, true)}, 2});
  // The other way round is allowed: a soft request a minute later may be pulled into a hard block.
  cases.push_back({"soft joins hard", {req("10:00:00", "x", 1000, true), req("10:01:00", "y", 1000)}, 1});
  // The second x cannot join its own advertiser and opens block two; y then joins instead of
  // opening a third.
  cases.push_back(
      {"only the last block", {req("10:00:00", "x", 1000), req("10:00:10", "x", 1000), req("10:00:20", "y", 1000)}, 2});
  for (const auto& c : cases) EXPECT_EQ(e.BuildBlocks(c.reqs).size(), c.blocks) << c.name;

  Input unlimited = in;
  // Zero switches the length limit off, so 20 minutes of spots stay in one block.
  unlimited.Config.MaxAdBlock = Duration(0);
  Engine eu(unlimited);
  EXPECT_EQ(eu.BuildBlocks({req("10:00:00", "x", 600000), req("10:00:10", "y", 600000)}).size(), 1u);
}

TEST_F(Blocks, CompetitorsSpreadGreedily) {
  // Advertisers all differ here, so only the categories can change the order. A dash stands for an
  // empty category.
  auto order = [&](std::vector<std::string> cats) {
    std::vector<AdPlay> plays;
    for (size_t i = 0; i < cats.size(); ++i)
      plays.push_back(req("10:00:00", "adv" + std::to_string(i), 1000, false, cats[i]).plays[0]);
    std::string s;
    for (const auto& p : separateCompetitors(plays)) s += p.campaign->Category.empty() ? "-" : p.campaign->Category;
    return s;
  };
  EXPECT_EQ(order({"A", "A", "B"}), "ABA");
  // The next play is the first one whose category differs from the last, with no look ahead. A, B
  // and then both C remain, though A C B C would have kept them apart.
  EXPECT_EQ(order({"A", "B", "C", "C"}), "ABCC");
  // Empty categories do not compete with each other, so the order stays as given.
  EXPECT_EQ(order({"", "", "A"}), "--A");
  EXPECT_EQ(order({"A", "A", "A", "B", "B"}), "ABABA");

  // The language versions of one occurrence move together: uk and ru of a food campaign are not
  // split by the cars campaign, which follows them.
  Request food = req("10:00:00", "f", 30000, false, "food");
  items.push_back(Spot("food-ru", "audio", 30000, "ru"));
  // Sharing the campaign pointer with the first play is what marks this as another version of the
  // same occurrence.
  food.plays.push_back(AdPlay{.item = &items.back(),
                              .rendition = &items.back().Renditions[0],
                              .durMS = 30000,
                              .campaign = food.campaign,
                              .linked = -1});
  Request cars = req("10:00:00", "c", 30000, false, "cars");
  Request food2 = req("10:00:00", "g", 30000, false, "food");
  std::vector<AdPlay> plays = food.plays;
  plays.push_back(food2.plays[0]);
  plays.push_back(cars.plays[0]);
  std::vector<std::string> got;
  for (const auto& p : separateCompetitors(plays)) got.push_back(p.item->ID);
  // After both food versions the next food spot would compete, so cars is taken before it. The uk
  // and ru versions may stand side by side despite their equal category.
  EXPECT_EQ(got, (std::vector<std::string>{food.plays[0].item->ID, "food-ru", cars.plays[0].item->ID,
                                           food2.plays[0].item->ID}));
}

// Two 30 s spots of different campaigns fill a 60 s block exactly.
TEST(AdBlocks, PauseOnlyBetweenSpotsOfOneCampaign) {
  Input in = Day();
  in.Outputs = {Out("a", "audio")};
  // 30 s and 30 s fill the limit. If the pause were counted between the campaigns, the sum would
  // pass 60 s and the second spot would need another block.
  in.Config.MaxAdBlock = seconds(60);
  in.Campaigns = {Fixed("c1", {"12:00"}, {Made("audio", {Spot("s1", "audio", 30000)})}),
                  Fixed("c2", {"12:00"}, {Made("audio", {Spot("s2", "audio", 30000)})})};
  auto ads = SlotsOf(Build(in), "a");
  ASSERT_EQ(ads.size(), 2u);
  EXPECT_EQ(ads[0].Block, 1);
  EXPECT_EQ(ads[1].Block, 1);
  EXPECT_EQ(ads[1].Start, ads[0].End());  // no pause between two campaigns
}

// A campaign in two languages and a competitor at the same instant: the two versions play one
// after the other with the pause between them, and the competitor after both.
TEST(AdBlocks, LanguageVersionsStayTogether) {
  Input in = Day();
  in.Outputs = {Out("a", "audio")};
  in.Config.Language = {.Primary = "uk",
                        .Extra = {"ru"},
                        .Mode = LanguageMode::Sequence,
                        .ModeText = "",
                        .PauseBetween = milliseconds(800)};
  Campaign a =
      Fixed("a", {"12:00"}, {Made("audio", {Spot("a-uk", "audio", 20000, "uk"), Spot("a-ru", "audio", 20000, "ru")})});
  a.Category = "food";
  Campaign b = Fixed("b", {"12:00"}, {Made("audio", {Spot("b-uk", "audio", 20000, "uk")})});
  b.Category = "cars";
  in.Campaigns = {a, b};
  auto ads = SlotsOf(Build(in), "a");
  ASSERT_EQ(ads.size(), 3u);
  EXPECT_EQ(ads[0].ItemID, "a-uk");
  EXPECT_EQ(ads[1].ItemID, "a-ru");
  // Counted from the start of a-uk, a-ru begins at 20.8 s and b-uk at 40.8 s: one pause inside the
  // campaign, none after it.
  EXPECT_EQ(ads[1].Start, ads[0].End().Add(milliseconds(800)));
  EXPECT_EQ(ads[2].ItemID, "b-uk");
  EXPECT_EQ(ads[2].Start, ads[1].End());
}

TEST(BlockDue, Table) {
  Input in = Day();
  Time at = T("2024-06-10T12:00:00+03:00", in.Location);
  Block soft{.at = at, .hard = false, .linked = false, .plays = {}};
  Block hard{.at = at, .hard = true, .linked = false, .plays = {}};
  // A negative argument puts the cursor after the block's time, so cur(-5) is five seconds late.
  auto cur = [&](int secondsBefore) { return at.Add(-seconds(secondsBefore)); };
  const seconds tol(180);
  struct Case {
    const Block* b;
    Time cursor;
    int64_t fillMS;
    bool hasFill;
    bool due;
  };
  // A block whose time has come is due whatever the fill. Before that a hard block waits, and a
  // soft one goes early only within 180 s, with fill at hand that would overrun by more than the
  // tolerance. At 120 s before, the fill may last 120 + 180 = 300 s: 300,000 ms still fits,
  // 300,001 makes the block due.
  const Case cases[] = {
      {&soft, cur(0), 0, true, true},         {&hard, cur(-5), 0, false, true},
      {&hard, cur(10), 999999, true, false},  {&soft, cur(10), 999999, false, false},
      {&soft, cur(181), 999999, true, false}, {&soft, cur(120), 300001, true, true},
      {&soft, cur(120), 300000, true, false}, {&soft, cur(180), 360001, true, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(blockDue(*c.b, c.cursor, c.fillMS, tol, c.hasFill), c.due) << "case " << i;
  }
}

TEST(PlaceBlock, ClosingLatenessAndPauses) {
  Input in = Day();
  Campaign c = Fixed("c", {}, {});
  Item a = Spot("a", "audio", 30000), b = Spot("b", "audio", 30000);
  Output out = Out("o", "audio");
  // The play points at the item passed in, which is why a and b are declared outside the scopes
  // below.
  auto play = [&](const Item& it) {
    return AdPlay{.item = &it, .rendition = &it.Renditions[0], .durMS = 30000, .campaign = &c, .linked = -1};
  };
  {
    Engine e(in);
    // Ten seconds before the 22:00 closing: the first 30 s spot is cut to 10 s, and the second has
    // no time left and is dropped with a warning.
    Block blk{.at = T("2024-06-10T21:59:50+03:00"), .hard = false, .linked = false, .plays = {play(a), play(b)}};
    Time end = e.PlaceBlock(blk, blk.at, 3, nullptr, out);
    ASSERT_EQ(e.tl.Slots.size(), 1u);
    const Slot& s = e.tl.Slots[0];
    EXPECT_EQ(s.DurationMS, 10000);
    EXPECT_TRUE(s.Truncated);
    EXPECT_EQ(s.Block, 3);
    EXPECT_EQ(s.Role, SlotRole::Ad);
    EXPECT_EQ(s.Campaign, "c");
    // The pause before the second spot of the same campaign still counts.
    EXPECT_EQ(end, e.close.Add(milliseconds(800)));
    ASSERT_EQ(e.tl.Warnings.size(), 1u);
    EXPECT_EQ(e.tl.Warnings[0].Code, "ad_dropped");
    EXPECT_EQ(e.tl.Warnings[0].Detail, "after closing time: b");
  }
  {
    Engine e(in);
    Block blk{.at = T("2024-06-10T12:00:00+03:00"), .hard = true, .linked = false, .plays = {play(a), play(b)}};
    // The block starts 125.4 s late; the warning shows whole seconds, 2m5s, and carries the time
    // the block was due, not when it began.
    Time end = e.PlaceBlock(blk, blk.at.Add(seconds(125) + milliseconds(400)), 1, nullptr, out);
    ASSERT_EQ(e.tl.Warnings.size(), 1u);
    EXPECT_EQ(e.tl.Warnings[0].Code, "ad_late");
    EXPECT_EQ(e.tl.Warnings[0].Detail, "block starts 2m5s late");
    EXPECT_EQ(e.tl.Warnings[0].At, blk.at);
    // Same campaign twice: one pause of 800 ms between the spots.
    ASSERT_EQ(e.tl.Slots.size(), 2u);
    EXPECT_EQ(e.tl.Slots[1].Start - e.tl.Slots[0].End(), milliseconds(800));
    // No pause follows the last spot, so the block ends with it.
    EXPECT_EQ(end, e.tl.Slots[1].End());
  }
  {
    // A soft block is late only beyond its tolerance.
    Engine e(in);
    Block blk{.at = T("2024-06-10T12:00:00+03:00"), .hard = false, .linked = false, .plays = {play(a)}};
    (void)e.PlaceBlock(blk, blk.at.Add(seconds(180)), 1, nullptr, out);
    EXPECT_TRUE(e.tl.Warnings.empty());
    (void)e.PlaceBlock(blk, blk.at.Add(seconds(181)), 1, nullptr, out);
    // The engine is the same for both calls, so this one warning comes from the second: 181 s is
    // over the tolerance, 180 s was not.
    ASSERT_EQ(e.tl.Warnings.size(), 1u);
    EXPECT_EQ(e.tl.Warnings[0].Detail, "block starts 3m1s late");
  }
}

}  // namespace
}  // namespace playout
