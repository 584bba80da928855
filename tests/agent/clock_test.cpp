/*
 * Checks how the agent measures the server's clock, from the choice among samples to the offset it
 * keeps. The first two tests call plain functions. The others script a fake server and a list of
 * round trips, run Sync or load, and read the outcome from ServerTime, Status, the store and the
 * log. The fixture's state lives on between the cases of a loop, so the loops reset the offset
 * before each case.
 */
#include <nlohmann/json.hpp>

#include <deque>

#include "base/json.h"
#include "server_link_fixture.h"

namespace agent_test {
namespace {

using ClockTest = LinkTest;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The result is an index into the samples, or -1 when none qualifies. The limit itself still
// passes: 5000 ms is taken at a limit of 5 s, 5001 ms is not. On a tie the earlier sample wins, so
// 300, 120, 120 gives 1.
TEST(ClockSamples, ShortestRoundTripUnderTheLimitWins) {
  struct Case {
    std::vector<milliseconds> rtts;
    int want;
  } cases[] = {
      {{300ms, 120ms, 120ms}, 1},    {{6000ms, 6000ms, 200ms}, 2}, {{5500ms, 5500ms, 5500ms}, -1},
      {{5000ms, 7000ms, 5001ms}, 0}, {{100ms, 100ms, 90ms}, 2},
  };
  for (const auto& c : cases) {
    std::vector<agent::ClockSample> samples;
    for (auto r : c.rtts) samples.push_back(agent::ClockSample{base::Now(), r, base::Now()});
    EXPECT_EQ(agent::bestSample(samples, seconds(5)), c.want) << testing::PrintToString(c.rtts.size());
  }
}

// The distance between old and new offset counts, whatever its direction. From 500 to -600 is 1100
// ms and counts; from 500 to 1500 is exactly 1000 ms and does not.
TEST(ClockCorrection, OnlyMovesAboveOneSecondCount) {
  EXPECT_FALSE(agent::offsetMoved(0ms, 800ms));
  EXPECT_TRUE(agent::offsetMoved(500ms, -600ms));
  EXPECT_FALSE(agent::offsetMoved(500ms, 1500ms));
  EXPECT_FALSE(agent::offsetMoved(-200ms, -1200ms));
  EXPECT_TRUE(agent::offsetMoved(0ms, milliseconds(-1001)));
}

TEST_F(ClockTest, SamplesOverTheLimitAreDiscarded) {
  setKV("device_token", "t");
  struct Case {
    const char* name;
    std::vector<fakes::TimeStep> steps;  // the server's offsets
    std::deque<milliseconds> rtts;
    std::optional<milliseconds> want;  // none: the sync fails
  } cases[] = {
      // The offset is the server's time plus half the round trip, less the local time.
      {"second of three", {{seconds(10)}, {seconds(20)}, {seconds(30)}}, {250ms, 10ms, 150ms}, 20005ms},
      {"only the third under the limit",
       {{seconds(10)}, {seconds(20)}, {seconds(-30)}},
       {400ms, 400ms, 10ms},
       -29995ms},
      {"none under the limit", {{seconds(10)}}, {400ms, 400ms, 400ms}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears the previous case's result, so that a failed sync can be seen to leave the offset
    // unmeasured.
    a->ServerTime().SetOffset(agent::Clock{});
    server.SetTime(c.steps);
    clocks.SetRoundTrips(c.rtts);
    auto r = clockSync().Sync(base::Context::Background());
    if (!c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), "clock: no answer under 300ms");
      EXPECT_TRUE(a->ServerTime().Offset().measuredAt.IsZero());
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // In the first case the 10 ms sample wins: 20 s plus half of 10 ms is 20005 ms. In the second
    // it is -30 s plus 5 ms, so -29995 ms.
    EXPECT_EQ(a->ServerTime().Offset().offset, *c.want) << c.name;
  }
  // A sync takes three samples even when none is fast enough, so three cases make nine requests.
  EXPECT_EQ(server.Count("GET", "/agent/time"), 9u);
}

TEST_F(ClockTest, CorrectionsAreStoredAndOnlyLargeOnesLogged) {
  setKV("device_token", "t");
  // First measurement of +800 ms: not a correction, but the clock counts as measured.
  server.SetTime({{800ms, 0ms}});
  ASSERT_TRUE(clockSync().Sync(base::Context::Background()));
  EXPECT_TRUE(logLines("clock corrected by the server").empty());
  EXPECT_FALSE(a->Wake().rebuildNow.TryTake());
  EXPECT_TRUE(agent::clockOK(a->ServerTime().Offset(), clocks.clocks().Now()));
  EXPECT_EQ(a->Status().Snapshot()["clock_corrected"], true);

  auto stored = base::json::Parse(*kv("clock_offset"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["offset_ms"].get<int64_t>(), 800);
  EXPECT_EQ((*stored)["measured_at"].get<std::string>(), base::FormatRFC3339Nano(clocks.clocks().Now()));

  // From +0.5 s to -0.6 s: logged and the timeline is rebuilt.
  a->ServerTime().SetOffset(agent::Clock{500ms, base::Now()});
  // Half of the 40 ms round trip is added, so the new offset is -580 ms. That is 1080 ms away from
  // the 500 ms set above and passes the one-second threshold.
  server.SetTime({{-600ms, 0ms}});
  clocks.SetRoundTrips({40ms, 40ms, 40ms});
  ASSERT_TRUE(clockSync().Sync(base::Context::Background()));
  auto logged = logLines("clock corrected by the server");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(a->Wake().rebuildNow.TryTake());
  auto line = nlohmann::json::parse(logged[0]);
  // The error is the PC's clock less the server's, the offset the other way round, hence 580 for
  // an offset of -580.
  EXPECT_EQ(line["pc_clock_error_ms"].get<int64_t>(), 580);
  EXPECT_EQ(line["rtt_ms"].get<int64_t>(), 40);
  EXPECT_EQ(a->Status().Snapshot()["clock_skew_ms"].get<int64_t>(), 580);
}

TEST_F(ClockTest, RefusedTokenStopsAtTheFirstSample) {
  setKV("device_token", "old");
  server.SetToken("new");
  auto r = clockSync().Sync(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Unauthorized()));
  // One request instead of three: a refused token ends the sync at once, and nothing is stored.
  EXPECT_EQ(server.Count("GET", "/agent/time"), 1u);
  EXPECT_FALSE(kv("clock_offset"));
}

TEST_F(ClockTest, StoredOffsetIsLoadedWhenAtMostSevenDaysOld) {
  struct Case {
    const char* name;
    std::string stored;
    bool loaded;
  };
  const base::Time now = clocks.clocks().Now();
  auto at = [&](std::chrono::hours ago) { return base::FormatRFC3339Nano(now.Add(-ago)); };
  Case cases[] = {
      {"six days", R"({"offset_ms":-1500,"measured_at":")" + at(std::chrono::hours(24 * 6)) + "\"}", true},
      {"one hour", R"({"offset_ms":2500,"measured_at":")" + at(std::chrono::hours(1)) + "\"}", true},
      {"eight days", R"({"offset_ms":-1500,"measured_at":")" + at(std::chrono::hours(24 * 8)) + "\"}", false},
      {"garbage", "{nope", false},
      {"wrong type", R"({"offset_ms":"1","measured_at":")" + at(std::chrono::hours(1)) + "\"}", false},
  };
  for (const auto& c : cases) {
    a->ServerTime().SetOffset(agent::Clock{});
    setKV("clock_offset", c.stored);
    // Loading succeeds even when the stored text is too old or unreadable; whether it was used
    // shows in measuredAt alone.
    ASSERT_TRUE(clockSync().load()) << c.name;
    auto clk = a->ServerTime().Offset();
    EXPECT_EQ(!clk.measuredAt.IsZero(), c.loaded) << c.name;
    if (std::string(c.name) == "six days") {
      EXPECT_EQ(clk.offset, -1500ms);
      EXPECT_FALSE(agent::clockOK(clk, now));  // older than a day until the next measurement
    }
    if (std::string(c.name) == "one hour") {
      EXPECT_TRUE(agent::clockOK(clk, now));
    }
  }
}

}  // namespace
}  // namespace agent_test
