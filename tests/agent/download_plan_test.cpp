/*
 * Checks the decisions behind a download pass without a server, a disk cache or a running agent:
 * whether the download window is open, which limits the settings give, in what order missing files
 * are fetched and which files are kept. Time, manifest and cached hashes are passed in as plain
 * values, so each result depends on its inputs alone. The plan tests fill a manifest and a set of
 * cached hashes, and planned() reduces the result to pairs of hash and priority that can be
 * compared as a list. The window tests also need the time zone database for Europe/Kyiv.
 */
#include "agent/downloads/download_plan.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <limits>

#include "agent/store.h"
#include "download_fixture.h"

namespace {

using namespace download_test;
using nlohmann::ordered_json;

// The same name gives the same hash every time, so expected lists can be written with names.
std::string sha(const std::string& name) { return file(name).sha; }

// The result is minutes since midnight: 22:00 is 22 * 60 = 1320 and 7:5 is 7 * 60 + 5 = 425. 24:00
// is accepted as the end of the day, while a trailing space, a missing minute part or a value out
// of range gives no result.
TEST(Hhmm, ReadsHoursAndMinutes) {
  struct Case {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"00:00", 0},
      {"22:00", 1320},
      {"24:00", 1440},
      {"7:5", 425},
      {"08:00 ", std::nullopt},
      {"25:00", std::nullopt},
      {"12:60", std::nullopt},
      {"8", std::nullopt},
      {"", std::nullopt},
      {"-1:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::hhmm(c.text), c.want) << c.text;
}

// The start belongs to the window and the end does not: 05:59 is inside 22:00 to 06:00 and 06:00
// is outside. A start later than the end runs over midnight. Equal times, or a start that is
// missing, malformed or not a string, mean that downloads are allowed at any hour.
TEST(DownloadWindow, DecidesInsideAndOpensAtInTheZone) {
  const auto* kyiv = date::locate_zone("Europe/Kyiv");  // +02:00 in January
  struct Case {
    ordered_json start, end;
    const char* now;
    bool inside;
    const char* opens;  // "" when inside
  } cases[] = {
      {"22:00", "06:00", "2024-01-10T23:30:00+02:00", true, ""},
      {"22:00", "06:00", "2024-01-10T05:59:00+02:00", true, ""},
      {"22:00", "06:00", "2024-01-10T06:00:00+02:00", false, "2024-01-10T22:00:00+02:00"},
      {"22:00", "06:00", "2024-01-10T12:00:00+02:00", false, "2024-01-10T22:00:00+02:00"},
      {"22:00", "06:00", "2024-01-10T21:59:00+02:00", false, "2024-01-10T22:00:00+02:00"},
      {"22:00", "24:00", "2024-01-10T23:59:00+02:00", true, ""},
      {"22:00", "24:00", "2024-01-10T00:30:00+02:00", false, "2024-01-10T22:00:00+02:00"},
      {"08:00", "17:00", "2024-01-10T18:00:00+02:00", false, "2024-01-11T08:00:00+02:00"},
      {"7:5", "9:00", "2024-01-10T07:04:00+02:00", false, "2024-01-10T07:05:00+02:00"},
      // The zone counts, not the offset the time was written in: 21:30 UTC is 23:30 in Kyiv.
      {"22:00", "06:00", "2024-01-10T21:30:00Z", true, ""},
      // No window at all.
      {"08:00", "08:00", "2024-01-10T12:00:00+02:00", true, ""},
      {"25:00", "06:00", "2024-01-10T12:00:00+02:00", true, ""},
      {"08:00 ", "17:00", "2024-01-10T20:00:00+02:00", true, ""},
      {2200, "06:00", "2024-01-10T12:00:00+02:00", true, ""},
      {nullptr, "06:00", "2024-01-10T12:00:00+02:00", true, ""},
  };
  for (const auto& c : cases) {
    ordered_json s = ordered_json::object();
    // A null start stands for a setting that is absent, so the key is left out instead of being
    // stored as null.
    if (!c.start.is_null()) s["network.download_window_start"] = c.start;
    s["network.download_window_end"] = c.end;
    auto w = agent::downloadWindow(settings(s), kyiv, T(c.now));
    SCOPED_TRACE(s.dump() + " at " + c.now);
    EXPECT_EQ(w.inside, c.inside);
    // Cases inside the window have an empty opens, which T() cannot parse, so the opening time is
    // compared only outside.
    if (!c.inside) {
      EXPECT_EQ(w.opensAt, T(c.opens));
    }
  }
}

TEST(DownloadWindow, OpensAtTheWallClockTimeOnADayWithAClockChange) {
  // Kyiv moves from +02:00 to +03:00 at 03:00 on 2024-03-31.
  ordered_json s = {{"network.download_window_start", "22:00"}, {"network.download_window_end", "23:00"}};
  // From 01:00 to 22:00 only 20 hours pass on this day. Adding the 21 hours of wall-clock
  // difference to the current time would give 23:00, an hour late.
  auto w = agent::downloadWindow(settings(s), date::locate_zone("Europe/Kyiv"), T("2024-03-31T01:00:00+02:00"));
  EXPECT_FALSE(w.inside);
  EXPECT_EQ(w.opensAt, T("2024-03-31T22:00:00+03:00"));
}

// A missing or non-numeric setting gives the default, 64 GiB and a rate of 0. Fractions are cut
// off, so 0.5 GB becomes 0 and 800.9 becomes 800; negative numbers stay negative, and 1e30 is held
// at the largest int64_t instead of overflowing.
TEST(DownloadSettings, LimitsTakeTheIntegerPart) {
  struct Case {
    ordered_json gb, kbps;
    int64_t limit, rate;
  } cases[] = {
      {nullptr, nullptr, int64_t{64} << 30, 0},
      {0.5, 800.9, 0, 800},
      {-1, -5, -(int64_t{1} << 30), -5},
      {"12", "800", int64_t{64} << 30, 0},
      {1e30, 1e30, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()},
      {2, 0, int64_t{2} << 30, 0},
  };
  for (const auto& c : cases) {
    ordered_json s = ordered_json::object();
    if (!c.gb.is_null()) s["cache.max_gb"] = c.gb;
    if (!c.kbps.is_null()) s["network.max_kbps"] = c.kbps;
    EXPECT_EQ(agent::cacheLimit(settings(s)), c.limit) << s.dump();
    EXPECT_EQ(agent::maxKbps(settings(s)), c.rate) << s.dump();
  }
}

class PlanTest : public ::testing::Test {
 protected:
  const base::Time now = T("2024-06-10T12:00:00Z");
  protocol::Manifest m;
  std::unordered_set<std::string> cached;

  std::vector<std::pair<std::string, int>> planned() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& d : agent::plan(now, m, cached)) {
      // Checked for every planned file: priorities 0 to 2 are urgent and may be fetched outside
      // the window, while 3 and above wait for it.
      EXPECT_EQ(d.urgent, d.prio < 3) << d.asset.SHA256;
      out.emplace_back(d.asset.SHA256, d.prio);
    }
    return out;
  }
  // Lists a file without any item that refers to it, so a test controls the listing order
  // separately from the references.
  void add(const std::string& name) { m.Assets.push_back({sha(name), 10, "audio/wav"}); }
};

TEST_F(PlanTest, OrdersByThePriorityTable) {
  // The emergency item's first rendition has no duration: its second one is the pool's file.
  auto e = item("e", sha("emergency-silent"));
  e.Renditions.push_back(item("e", sha("emergency")).Renditions[0]);
  e.Renditions[0].DurationMS = 0;
  m.Emergency = {e};
  m.Music = {item("m1", sha("music-1")), item("m2", sha("shared"))};
  m.Slides = {item("s1", sha("slide-1"))};
  // The starts 48 and 3 hours ahead give priorities 3 and 1. A campaign with no start time counts
  // like one that is about to run.
  m.Campaigns = {campaign("later", now.Add(std::chrono::hours(48)), {sha("later-ad")}),
                 campaign("soon", now.Add(std::chrono::hours(3)), {sha("soon-ad"), sha("shared")}),
                 campaign("open", base::Time{}, {sha("open-ad")})};
  // List order decides among equals; the shared file takes the campaign's lower number; an
  // unreferenced file is last; a file listed twice is planned once; cached files are left out.
  for (auto n : {"stray", "music-1", "later-ad", "slide-1", "shared", "emergency-silent", "open-ad", "soon-ad",
                 "emergency", "music-1", "cached"})
    add(n);
  cached = {sha("cached")};

  EXPECT_EQ(planned(), (std::vector<std::pair<std::string, int>>{{sha("emergency"), 0},
                                                                 {sha("shared"), 1},
                                                                 {sha("open-ad"), 1},
                                                                 {sha("soon-ad"), 1},
                                                                 {sha("music-1"), 2},
                                                                 {sha("slide-1"), 2},
                                                                 {sha("later-ad"), 3},
                                                                 {sha("stray"), 5},
                                                                 {sha("emergency-silent"), 5}}));
  // Eleven entries are listed, and music-1 is among them twice. The cached file is counted here
  // although the plan leaves it out.
  EXPECT_EQ(agent::listedAssets(m), 10u);
}

TEST_F(PlanTest, WellStockedSlidesAndMusicWaitForTheWindow) {
  // Promotion stops at exactly 5 playable slides and 30 playable music items. (With an emergency
  // list of its own, the music is not the emergency pool.)
  m.Emergency = {item("e", sha("emergency"))};
  // With its file cached, the emergency item adds nothing to the plan.
  cached.insert(sha("emergency"));
  for (int i = 0; i < 6; ++i) m.Slides.push_back(item("s" + std::to_string(i), sha("slide-" + std::to_string(i))));
  for (int i = 0; i < 31; ++i) m.Music.push_back(item("m" + std::to_string(i), sha("music-" + std::to_string(i))));
  for (int i = 0; i < 5; ++i) cached.insert(sha("slide-" + std::to_string(i)));
  for (int i = 0; i < 30; ++i) cached.insert(sha("music-" + std::to_string(i)));
  listAll(m, [](const std::string&) { return int64_t{10}; });
  EXPECT_EQ(planned(), (std::vector<std::pair<std::string, int>>{{sha("slide-5"), 4}, {sha("music-30"), 5}}));

  // One fewer playable of each: both are urgent again.
  cached.erase(sha("slide-0"));
  cached.erase(sha("music-0"));
  // Now 4 slides and 29 music items are playable, each one below its threshold. Among equal
  // priorities the listing order decides, and listAll puts music before slides.
  EXPECT_EQ(planned(), (std::vector<std::pair<std::string, int>>{
                           {sha("music-0"), 2}, {sha("music-30"), 2}, {sha("slide-0"), 2}, {sha("slide-5"), 2}}));
}

TEST(Keep, ListsTheManifestsFilesAndTheStoredPool) {
  protocol::Manifest m;
  m.Music = {item("m", sha("unlisted-track"))};
  m.Assets = {{sha("listed"), 1, ""}};
  std::vector<agent::EmergencyEntry> pool = {{"e", "", sha("pool"), 1000}};
  // A track that an item refers to is kept even though the manifest's assets do not list it, and
  // so is the stored emergency pool, which the manifest does not mention.
  EXPECT_EQ(agent::keep(&m, pool),
            (std::unordered_set<std::string>{sha("unlisted-track"), sha("listed"), sha("pool")}));
  // Without a manifest only the pool is kept.
  EXPECT_EQ(agent::keep(nullptr, pool), (std::unordered_set<std::string>{sha("pool")}));
}

}  // namespace
