/*
 * Pins down the calendar arithmetic under the playout timeline: hashing, parsing of wall-clock
 * text, and turning a date plus a clock text into an instant in a time zone. The pieces build on
 * one another: clock reads a text into an offset, at puts it on a date, openingHours pairs an
 * opening with a closing, and OpenAt asks whether an instant lies between them. Daylight saving is
 * the main hazard, so expectations are written as local times with their UTC offset, which tells
 * apart two instants that read the same on a wall clock.
 */
#include "playout/calendar.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace playout {
namespace {

using namespace std::chrono;
using testing::S;
using testing::T;
using testing::Zone;

TEST(Hash, CheckValues) {
  EXPECT_EQ(SeedFor("abc"), 0xe71fa2190541574bULL);
  EXPECT_EQ(SeedFor(""), 0xcbf29ce484222325ULL);
  // A list of one part hashes differently from SeedFor on the same text, so the two functions
  // can't be swapped.
  EXPECT_EQ(hash64({"abc"}), 0xfc17bb83ee075471ULL);
  // The separator keeps ["ab","c"] apart from ["a","bc"].
  EXPECT_NE(hash64({"ab", "c"}), hash64({"a", "bc"}));
}

TEST(Clock, Texts) {
  struct Case {
    const char* text;
    bool ok;
    Duration want;
  };
  // Hours run to 24 and minutes to 59, so 24:59 is the latest valid text, which lets a time reach
  // past midnight. 92233720368547758080 is five times 2^64 and would wrap to hour 0; the minutes
  // 18446744073709551621 are 2^64 + 5 and would wrap to 5.
  const Case cases[] = {
      {"08:00", true, hours(8)},
      {"8:5", true, hours(8) + minutes(5)},
      {"+8:05", true, hours(8) + minutes(5)},
      {"00:00", true, Duration(0)},
      {"24:00", true, hours(24)},
      {"24:59", true, hours(24) + minutes(59)},
      {"08:00:00", false, {}},
      {"25:00", false, {}},
      {"-1:00", false, {}},
      {"1:60", false, {}},
      {"8h", false, {}},
      {"", false, {}},
      {":30", false, {}},
      {"8:", false, {}},
      {" 8:00", false, {}},
      {"99999999999999999999:00", false, {}},
      // Numbers past 64 bits must not wrap around into a valid time (2^64 + 8 is not 08:00).
      {"18446744073709551624:00", false, {}},
      {"92233720368547758080:00", false, {}},
      {"8:18446744073709551621", false, {}},
      {"-9223372036854775808:00", false, {}},
  };
  for (const auto& c : cases) {
    auto got = clock(c.text);
    // Must be an ASSERT: it ends the test before a failed result is dereferenced below.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_EQ(clock("25:00").error().Text(), "bad time \"25:00\"");
  // A quote inside the input is escaped, so the quoted text in the message stays unambiguous.
  EXPECT_EQ(clock("a\"b").error().Text(), "bad time \"a\\\"b\"");
}

TEST(At, WallClockOnTheDateOfTheDay) {
  auto kyiv = Zone("Europe/Kyiv");
  auto day = T("2024-06-10T15:20:00+03:00", kyiv);
  // The 15:20 of the given day is dropped; its date and zone are what count.
  EXPECT_EQ(S(*at(day, "08:00")), "2024-06-10T08:00:00+03:00");
  EXPECT_EQ(S(*at(day, "24:59")), "2024-06-11T00:59:00+03:00");
  // A day without a tz zone keeps its fixed offset.
  EXPECT_EQ(S(*at(T("2024-06-10T23:30:00-05:00"), "01:00")), "2024-06-10T01:00:00-05:00");
  // A text that clock rejects comes back as an error, not as some default time.
  EXPECT_FALSE(at(day, "8h").has_value());
}

TEST(Calendar, DaylightSavingDays) {
  auto kyiv = Zone("Europe/Kyiv");
  Config allDay;
  allDay.Open = "00:00";
  allDay.Close = "00:00";  // equal times: a 24-hour opening day, midnight to midnight
  Config shop;
  struct Case {
    const char* day;
    Duration allDayLength;
    const char* open;
    const char* close;
  };
  // Kyiv skips 03:00 to 04:00 on 31 March and repeats that hour on 27 October, so midnight to
  // midnight lasts 23 or 25 hours. Both changes happen before 08:00, so the default shop hours
  // keep their wall-clock times and just the offset moves.
  const Case cases[] = {
      {"2024-03-31T12:00:00+03:00", hours(23), "2024-03-31T08:00:00+03:00", "2024-03-31T22:00:00+03:00"},
      {"2024-10-27T12:00:00+02:00", hours(25), "2024-10-27T08:00:00+02:00", "2024-10-27T22:00:00+02:00"},
      {"2024-06-01T12:00:00+03:00", hours(24), "2024-06-01T08:00:00+03:00", "2024-06-01T22:00:00+03:00"},
  };
  for (const auto& c : cases) {
    auto h = openingHours(T(c.day), kyiv, allDay);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->close - h->open, c.allDayLength) << c.day;
    auto s = openingHours(T(c.day), kyiv, shop);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(S(s->open), c.open);
    EXPECT_EQ(S(s->close), c.close);
  }
  // 03:30 does not exist on the spring day: it lands as far past the gap as it was into it.
  EXPECT_EQ(S(*at(T("2024-03-31T12:00:00+03:00", kyiv), "03:30")), "2024-03-31T04:30:00+03:00");
  // 03:30 happens twice on the autumn day: the first one.
  EXPECT_EQ(S(*at(T("2024-10-27T12:00:00+02:00", kyiv), "03:30")), "2024-10-27T03:30:00+03:00");
}

TEST(Calendar, MidnightSkippedOrRepeated) {
  auto havana = Zone("America/Havana");
  // base::Clocks jump from 00:00 to 01:00: the day starts at 01:00.
  EXPECT_EQ(S(dayStart(T("2024-03-10T12:00:00Z"), havana)), "2024-03-10T01:00:00-04:00");
  // 00:00 to 01:00 happens twice: the day starts at the first midnight.
  EXPECT_EQ(S(dayStart(T("2024-11-03T12:00:00Z"), havana)), "2024-11-03T00:00:00-04:00");
  // 00:30-05:00 lies in the second pass through the hour, yet the day still starts at the first
  // midnight, an hour and a half earlier.
  EXPECT_EQ(S(dayStart(T("2024-11-03T00:30:00-05:00"), havana)), "2024-11-03T00:00:00-04:00");
  EXPECT_EQ(S(dayStart(T("2024-11-03T12:00:00Z"), nullptr)), "2024-11-03T00:00:00Z");
  // Adding a day moves the date, and of the two midnights on 3 November it picks the first.
  EXPECT_EQ(S(addDays(T("2024-11-02T00:00:00-04:00", havana), 1)), "2024-11-03T00:00:00-04:00");
}

TEST(Calendar, IsoWeekdayInTheInstantsOwnZone) {
  auto ny = Zone("America/New_York");
  EXPECT_EQ(isoWeekday(T("2024-06-09T23:30:00-04:00", ny)), 7);  // Monday already in UTC
  // The same instant is 03:30 on Monday in UTC, so converting before asking changes the answer.
  EXPECT_EQ(isoWeekday(T("2024-06-09T23:30:00-04:00").UTC()), 1);
  EXPECT_EQ(isoWeekday(T("2024-06-10T00:00:00Z")), 1);
  EXPECT_EQ(dateText(T("2026-03-05T23:59:59+02:00")), "2026-03-05");
}

TEST(OpenAt, AcrossMidnightAndAtTheEdges) {
  auto kyiv = Zone("Europe/Kyiv");
  Config night;
  night.Open = "22:00";
  night.Close = "06:00";
  struct Case {
    const char* now;
    const Config* cfg;
    bool open;
    const char* closes;
  };
  Config day;
  Config bad;
  bad.Close = "6am";
  // The opening instant counts as open and the closing instant as closed. At 03:00 on the 11th the
  // night shop is still in the opening that began at 22:00 on the 10th, so the previous date has
  // to be considered too. Half a second before 08:00 is still closed: the instant isn't rounded
  // first.
  const Case cases[] = {
      {"2024-06-11T03:00:00+03:00", &night, true, "2024-06-11T06:00:00+03:00"},
      {"2024-06-10T22:00:00+03:00", &night, true, "2024-06-11T06:00:00+03:00"},
      {"2024-06-11T06:00:00+03:00", &night, false, ""},
      {"2024-06-11T12:00:00+03:00", &night, false, ""},
      {"2024-06-10T08:00:00+03:00", &day, true, "2024-06-10T22:00:00+03:00"},
      {"2024-06-10T22:00:00+03:00", &day, false, ""},
      {"2024-06-10T07:59:59.5+03:00", &day, false, ""},
      {"2024-06-10T12:00:00+03:00", &bad, false, ""},
  };
  for (const auto& c : cases) {
    auto got = OpenAt(kyiv, T(c.now), *c.cfg);
    EXPECT_EQ(got.Open, c.open) << c.now;
    if (c.open) {
      EXPECT_EQ(S(got.ClosesAt), c.closes) << c.now;
    } else {
      // Closed leaves ClosesAt zero, and so do hours that can't be parsed, such as 6am: OpenAt
      // reports closed rather than an error.
      EXPECT_TRUE(got.ClosesAt.IsZero()) << c.now;
    }
  }
}

TEST(Rounding, HalfUp) {
  EXPECT_EQ(roundSecond(milliseconds(1500)), seconds(2));
  EXPECT_EQ(roundSecond(milliseconds(1499)), seconds(1));
  EXPECT_EQ(roundSecond(milliseconds(499)), seconds(0));
  // Instants round like durations, with exactly half a second going up.
  EXPECT_EQ(S(roundSecond(T("2024-06-10T08:00:00.5+03:00"))), "2024-06-10T08:00:01+03:00");
}

}  // namespace
}  // namespace playout
