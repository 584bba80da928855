/*
 * Checks how a player's manifest becomes a timeline covering today and what is left of yesterday,
 * and how that timeline holds up when it is planned again. Most cases follow one path: the helpers
 * build a JSON manifest, it is decoded, PlanInput turns it into a build input for a given moment,
 * and BuildTwoDays plans from that input. The resulting slots are then picked out per output and
 * compared. Rebuild cases also hand PlanInput the replaced plan together with the history it was
 * built from, so that history chains from one rebuild to the next. The moments are fixed June 2024
 * times, when Europe/Kyiv is at +03:00, which is why that offset is written out.
 */
#include "agent/playback/dayplan.h"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "playout/calendar.h"
#include "protocol/manifest.h"

namespace {

using nlohmann::json;

// Lower case without braces, the form the seed is computed from; the PlanInput test feeds the same
// ID in another spelling and compares against this one.
constexpr char kPlayer[] = "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f";

// The asset is a hash of the track ID, so a test can name a cached file by computing the same
// hash. Lengths cycle through nine values, from 170 s at i = 0 to 226 s at i = 8, and artists
// repeat every 11 tracks.
json track(int i) {
  std::string asset = base::Sha256Hex("track-" + std::to_string(i));
  int64_t ms = 170'000 + 7'000 * (i % 9);
  return {{"id", "track-" + std::to_string(i)},
          {"title", "Track " + std::to_string(i)},
          {"artist", "Artist " + std::to_string(i % 11)},
          {"kind", "audio"},
          {"role", "music"},
          {"duration_ms", ms},
          {"has_audio", true},
          {"renditions", json::array({{{"profile", "audio-128k"}, {"asset", asset}, {"duration_ms", ms}}})}};
}

json manifest(const std::string& open, const std::string& close, const std::string& tz = "Europe/Kyiv",
              json outputs = json::array({{{"id", "audio-1"}, {"kind", "audio"}}}),
              const std::string& player = kPlayer) {
  json music = json::array();
  // Sixty tracks last about 3 h 17 min together, so a 14-hour day has to play the library several
  // times over.
  for (int i = 0; i < 60; ++i) music.push_back(track(i));
  return {{"player_id", player},
          {"timezone", tz},
          {"settings", {{"hours.open", open}, {"hours.close", close}}},
          {"outputs", std::move(outputs)},
          {"music", std::move(music)}};
}

// A manifest that fails to decode marks the test as failed but lets it go on with an empty one.
// The error text is read only when the check fails, since the streamed message is not evaluated
// otherwise.
protocol::Manifest decode(const json& j) {
  auto m = protocol::DecodeManifest(j.dump());
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return m ? *m : protocol::Manifest{};
}

base::Time at(const std::string& rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return *t;
}

// The merged timeline lists today's slots before yesterday's remainder, so list order is not time
// order. Sorting copies by start lets callers treat front() as the earliest play; the copies lose
// their index, so LinkedTo and Cause must be followed in the timeline itself.
std::vector<playout::Slot> slotsOf(const playout::Timeline& tl, const std::string& output) {
  std::vector<playout::Slot> out;
  for (const auto& s : tl.Slots) {
    if (s.Output == output) out.push_back(s);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Start < b.Start; });
  return out;
}

TEST(PlanZone, NamesAndFallbacks) {
  auto kyiv = base::LoadZone("Europe/Kyiv");
  ASSERT_TRUE(kyiv.has_value());
  struct Case {
    std::string name;
    const date::time_zone* want;
  } cases[] = {
      {"", base::UTCZone()},
      {"UTC", base::UTCZone()},
      {"Local", base::LocalZone()},
      {"Europe/Kyiv", *kyiv},
      {"Mars/Olympus_Mons", base::UTCZone()},
  };
  // Zones are compared as pointers, so PlanZone has to return the very entry the base functions
  // return, not an equal copy. A name the zone database lacks, such as the Mars one, gives UTC.
  for (const auto& c : cases) EXPECT_EQ(agent::PlanZone(c.name), c.want) << c.name;
}

TEST(PlanInput, FromTheManifestCacheAndOnAirSlots) {
  // The manifest carries the ID in upper case and inside braces, so the seed check below passes
  // only if both differences are removed before seeding.
  std::string upper = kPlayer;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  json outputs = json::array({{{"id", "screen-1"},
                               {"kind", "display"},
                               {"width", 1920},
                               {"height", 1080},
                               {"orientation", "landscape"},
                               {"max_profile", "video-720p"},
                               {"video_sound_policy", "duck_music"}},
                              {{"id", "audio-1"}, {"kind", "audio"}}});
  auto m = decode(manifest("09:30", "21:00", "Local", outputs, "{" + upper + "}"));
  base::Time now = at("2024-06-10T12:00:00Z");
  // Ran from 11:55 to 11:56, so it is over at 12:00 and must not reach Keep.
  playout::Slot ended;
  ended.Start = now.Add(-std::chrono::minutes(5));
  ended.DurationMS = 60'000;
  ended.Output = "audio-1";
  ended.Role = playout::SlotRole::Music;
  ended.ItemID = "track-1";
  // Started at 11:59:30 and lasts 200 s, so it runs until 12:02:50 and is the one slot expected in
  // Keep.
  playout::Slot playing = ended;
  playing.Start = now.Add(-std::chrono::seconds(30));
  playing.DurationMS = 200'000;
  std::unordered_set<std::string> cached{base::Sha256Hex("track-3")};

  auto in = agent::PlanInput(m, now, {ended, playing}, cached);
  EXPECT_EQ(in.Location, base::LocalZone());
  EXPECT_EQ(in.Day, now);
  // The seed comes from the canonical text, however the manifest wrote the ID.
  EXPECT_EQ(in.Seed, playout::SeedFor(kPlayer));
  EXPECT_EQ(in.Config.Open, "09:30");
  EXPECT_EQ(in.Config.Close, "21:00");
  ASSERT_EQ(in.Outputs.size(), 2u);
  // Compares the whole struct, so a field that PlanInput fills differently fails here even if it
  // isn't named. The manifest's width and height have no counterpart in the expected value.
  EXPECT_EQ(in.Outputs[0], (playout::Output{.ID = "screen-1",
                                            .Kind = playout::OutputKind::Display,
                                            .KindText = "",
                                            .Orientation = "landscape",
                                            .MaxProfile = "video-720p",
                                            .VideoSoundPolicy = "duck_music"}));
  EXPECT_EQ(in.Outputs[1].ID, "audio-1");
  EXPECT_EQ(in.Music.size(), 60u);
  EXPECT_TRUE(in.Dayparts.empty());
  // Without a plan to replace, the history is the music before now of the plan without the kept
  // slot.
  ASSERT_FALSE(in.History.empty());
  for (const auto& p : in.History) {
    EXPECT_EQ(p.Output, "audio-1");
    EXPECT_LT(p.At, now);
  }
  ASSERT_TRUE(in.Available.has_value());
  EXPECT_EQ(*in.Available, cached);
  ASSERT_EQ(in.Keep.size(), 1u);
  EXPECT_EQ(in.Keep[0], playing);
}

TEST(PlanInput, WithoutOutputsPlansOneAudioOutput) {
  // An empty output list must not give an empty plan: one audio output named audio-main stands in,
  // and every slot is planned on it.
  auto m = decode(manifest("08:00", "22:00", "UTC", json::array()));
  base::Time now = at("2024-06-10T12:00:00Z");
  auto in = agent::PlanInput(m, now, {}, std::nullopt);
  ASSERT_EQ(in.Outputs.size(), 1u);
  EXPECT_EQ(in.Outputs[0].ID, "audio-main");
  EXPECT_EQ(in.Outputs[0].Kind, playout::OutputKind::Audio);
  auto tl = agent::BuildTwoDays(in, now);
  ASSERT_FALSE(tl.Slots.empty());
  for (const auto& s : tl.Slots) EXPECT_EQ(s.Output, "audio-main");
}

// At 01:00 on 11 June the open period is the one that began at 20:00 on 10 June and closes at
// 02:00. Today's own period starts only at 20:00, so without yesterday's part the shop would have
// nothing to play for the last hour.
TEST(BuildTwoDays, LateShopAfterMidnightPlaysTheRestOfYesterday) {
  auto m = decode(manifest("20:00", "02:00"));
  base::Time now = at("2024-06-11T01:00:00+03:00");
  auto in = agent::PlanInput(m, now, {}, std::nullopt);
  auto tl = agent::BuildTwoDays(in, now);

  base::Time todayOpen = at("2024-06-11T20:00:00+03:00");
  base::Time yesterdayClose = at("2024-06-11T02:00:00+03:00");
  auto slots = slotsOf(tl, "audio-1");
  ASSERT_FALSE(slots.empty());
  // Today's plan comes first in the list and starts at today's opening.
  EXPECT_EQ(tl.Slots.front().Start, todayOpen);
  bool running = false;
  base::Time lastEnd;
  size_t fromYesterday = 0;
  for (const auto& s : slots) {
    EXPECT_GT(s.End(), now) << "a finished play was kept";
    // Slots before today's opening can only come from yesterday's plan. They must include one
    // spanning 01:00, and the last of them must end exactly at 02:00.
    if (s.Start < todayOpen) {
      ++fromYesterday;
      lastEnd = std::max(lastEnd, s.End());
      if (s.Start <= now && now < s.End()) running = true;
    }
  }
  EXPECT_GT(fromYesterday, 0u);
  EXPECT_TRUE(running) << "the play under way at 01:00 is missing";
  EXPECT_EQ(lastEnd, yesterdayClose);
  // Yesterday's warnings are dropped: the merged ones are today's.
  auto todayOnly = in;
  // The input's day is now, so a plain Build of it plans today alone and gives the warnings the
  // merged timeline should carry.
  EXPECT_EQ(tl.Warnings, playout::Build(todayOnly).Warnings);
}

TEST(BuildTwoDays, DayShopAtNoonKeepsTheTrackOnAir) {
  json outputs = json::array({{{"id", "audio-1"}, {"kind", "audio"}}, {{"id", "audio-2"}, {"kind", "audio"}}});
  auto m = decode(manifest("08:00", "22:00", "Europe/Kyiv", outputs));
  base::Time now = at("2024-06-10T12:00:00+03:00");
  // The first plan serves to find a real slot under way at noon, which then goes into the second
  // input as the kept one.
  auto first = agent::BuildTwoDays(agent::PlanInput(m, now, {}, std::nullopt), now);
  playout::Slot onAir;
  for (const auto& s : slotsOf(first, "audio-1")) {
    if (s.Start <= now && now < s.End()) onAir = s;
  }
  ASSERT_FALSE(onAir.ItemID.empty());

  auto in = agent::PlanInput(m, now, {onAir}, std::nullopt);
  auto tl = agent::BuildTwoDays(in, now);
  // Yesterday ended at 22:00 and adds nothing.
  EXPECT_EQ(tl, playout::Build(in));
  for (const auto& s : tl.Slots) EXPECT_GE(s.Start, at("2024-06-10T08:00:00+03:00"));
  auto kept = slotsOf(tl, "audio-1");
  ASSERT_FALSE(kept.empty());
  // Keeping a slot changes only its own output: audio-1 now begins with the track on air, while
  // audio-2, which has none, is still planned from the 08:00 opening, hours already past included.
  EXPECT_EQ(kept.front().Start, onAir.Start);
  EXPECT_EQ(kept.front().ItemID, onAir.ItemID);
  auto other = slotsOf(tl, "audio-2");
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(other.front().Start, at("2024-06-10T08:00:00+03:00"));
}

// Holds IDs without times, so two lists differ only when the sequence of tracks differs, not when
// the same sequence is merely shifted.
std::vector<std::string> musicOrder(const playout::Timeline& tl) {
  std::vector<std::string> ids;
  for (const auto& s : slotsOf(tl, "audio-1")) ids.push_back(s.ItemID);
  return ids;
}

TEST(BuildTwoDays, SeededByPlayerAndStableWithinTheDay) {
  base::Time morning = at("2024-06-10T09:00:00+03:00"), afternoon = at("2024-06-10T15:00:00+03:00");
  auto a = decode(manifest("08:00", "22:00"));
  auto b = decode(manifest("08:00", "22:00", "Europe/Kyiv", json::array({{{"id", "audio-1"}, {"kind", "audio"}}}),
                           "0b6f1f7e-1d2c-4b3a-8e9f-aabbccddeeff"));
  auto planA = agent::BuildTwoDays(agent::PlanInput(a, morning, {}, std::nullopt), morning);
  auto planB = agent::BuildTwoDays(agent::PlanInput(b, morning, {}, std::nullopt), morning);
  EXPECT_NE(musicOrder(planA), musicOrder(planB));
  // Same manifest, six hours later in the day. The full timelines are compared, so the moment of
  // planning must not leak into the order, the times or the warnings.
  auto again = agent::BuildTwoDays(agent::PlanInput(a, afternoon, {}, std::nullopt), afternoon);
  EXPECT_EQ(planA, again);
}

TEST(BuildTwoDays, BadHoursGiveOnlyTodaysWarning) {
  // The unreadable opening time passes decoding and shows up only when planning. Both days share
  // these hours, yet one warning is expected, because yesterday's are not merged.
  auto m = decode(manifest("8 o'clock", "22:00"));
  base::Time now = at("2024-06-10T12:00:00+03:00");
  auto tl = agent::BuildTwoDays(agent::PlanInput(m, now, {}, std::nullopt), now);
  EXPECT_TRUE(tl.Slots.empty());
  ASSERT_EQ(tl.Warnings.size(), 1u);
  EXPECT_EQ(tl.Warnings[0].Code, "bad_config");
}

}  // namespace

namespace {

// Yesterday's cross-references (overlay causes, linked partners) point into the merged list.
TEST(BuildTwoDays, YesterdaysReferencesFollowTheirSlots) {
  // Each display has its own sound policy: screen-duck should yield overlays that point to their
  // cause, and screen-replace should yield slots linked in pairs.
  json outputs =
      json::array({{{"id", "audio-1"}, {"kind", "audio"}},
                   {{"id", "screen-duck"}, {"kind", "display"}, {"video_sound_policy", "duck_music"}},
                   {{"id", "screen-replace"}, {"kind", "display"}, {"video_sound_policy", "replace_music"}}});
  json m = manifest("20:00", "02:00", "Europe/Kyiv", outputs);
  std::string asset = base::Sha256Hex("spot");
  json spot = {{"id", "spot-1"},
               {"kind", "video"},
               {"role", "ad"},
               {"duration_ms", 20'000},
               {"has_audio", true},
               {"renditions", json::array({{{"profile", "video-720p"}, {"asset", asset}, {"duration_ms", 20'000}}})}};
  m["slides"] =
      json::array({{{"id", "slide-1"},
                    {"kind", "image"},
                    {"role", "slide"},
                    {"renditions", json::array({{{"profile", "image-hd"}, {"asset", base::Sha256Hex("s")}}})}}});
  // A spot every 15 minutes is frequent enough for the hour left of yesterday, 01:00 to 02:00, to
  // hold some, which the last two checks rely on.
  m["campaigns"] =
      json::array({{{"id", "camp-1"},
                    {"advertiser", "Shop"},
                    {"schedule", {{"type", "every"}, {"every_minutes", 15}}},
                    {"creatives", json::array({{{"target", "display"}, {"variants", json::array({spot})}}})}}});
  auto man = decode(m);
  base::Time now = at("2024-06-11T01:00:00+03:00");
  auto tl = agent::BuildTwoDays(agent::PlanInput(man, now, {}, std::nullopt), now);

  size_t overlays = 0, linked = 0;
  for (const auto& o : tl.Overlays) {
    // Cause is an index into the slot list. Yesterday's indices were valid in its own build, so
    // merging must shift them past today's slots and allow for finished plays that were dropped. A
    // stale index could still be in range, so the output and start of the slot it reaches are
    // checked too.
    ASSERT_GE(o.Cause, 0);
    ASSERT_LT(static_cast<size_t>(o.Cause), tl.Slots.size());
    const auto& cause = tl.Slots[static_cast<size_t>(o.Cause)];
    EXPECT_EQ(cause.Output, "screen-duck");
    EXPECT_EQ(cause.Start, o.Start);
    ++overlays;
  }
  for (size_t i = 0; i < tl.Slots.size(); ++i) {
    const auto& s = tl.Slots[i];
    // A negative LinkedTo means the slot has no partner. Links must be mutual, so each pair is
    // counted twice, once from either side.
    if (s.LinkedTo < 0) continue;
    ASSERT_LT(static_cast<size_t>(s.LinkedTo), tl.Slots.size());
    const auto& partner = tl.Slots[static_cast<size_t>(s.LinkedTo)];
    EXPECT_EQ(partner.LinkedTo, static_cast<int64_t>(i));
    EXPECT_EQ(partner.Start, s.Start);
    ++linked;
  }
  EXPECT_GT(overlays, 0u);
  EXPECT_GT(linked, 0u);
  // The references that came from yesterday's build are among them.
  bool yesterdaysOverlay = false, yesterdaysPair = false;
  // Today opens at 20:00, so anything starting earlier was carried over from yesterday. Without
  // this, today's references alone could satisfy the counts above.
  for (const auto& o : tl.Overlays) yesterdaysOverlay |= o.Start < at("2024-06-11T20:00:00+03:00");
  for (const auto& s : tl.Slots) yesterdaysPair |= s.LinkedTo >= 0 && s.Start < at("2024-06-11T20:00:00+03:00");
  EXPECT_TRUE(yesterdaysOverlay);
  EXPECT_TRUE(yesterdaysPair);
}

}  // namespace

namespace {

// n tracks of 200 s, each by its own artist.
protocol::Manifest distinctArtists(const std::string& open, const std::string& close, int n = 150) {
  json m = manifest(open, close);
  m["music"] = json::array();
  for (int i = 0; i < n; ++i) {
    json t = track(i);
    t["artist"] = "Solo " + std::to_string(i);
    t["duration_ms"] = 200'000;
    t["renditions"][0]["duration_ms"] = 200'000;
    m["music"].push_back(t);
  }
  return decode(m);
}

// Pairs of plays of one track on audio-1 less than six hours apart: a first from `before` that
// started before `played` (it was on air), a second from `after` starting at or after `from`.
std::vector<std::string> repeats(const playout::Timeline& before, base::Time played, const playout::Timeline& after,
                                 base::Time from) {
  std::vector<std::string> found;
  for (const auto& a : slotsOf(after, "audio-1")) {
    if (a.Start < from || a.Role != playout::SlotRole::Music) continue;
    for (const auto& b : slotsOf(before, "audio-1")) {
      // A gap of exactly six hours is not counted as a repeat.
      if (b.Role == playout::SlotRole::Music && b.ItemID == a.ItemID && b.Start < played &&
          a.Start - b.Start < std::chrono::hours(6))
        found.push_back(a.ItemID + " at " + base::FormatRFC3339Nano(a.Start));
    }
  }
  return found;
}

// The end is exclusive: at the moment one track ends and the next starts, the next is on air. If
// nothing plays, the test is marked failed and an empty slot returned, so the caller still runs
// on.
playout::Slot onAirAt(const playout::Timeline& tl, base::Time now) {
  for (const auto& s : slotsOf(tl, "audio-1")) {
    if (s.Role == playout::SlotRole::Music && s.Start <= now && now < s.End()) return s;
  }
  ADD_FAILURE() << "nothing on air";
  return {};
}

// A rebuild that keeps the track on air goes on without the tracks the output played before it,
// whether it knows the plan it replaces or, after a restart, only the manifest; and the
// history carries over from one rebuild to the next.
TEST(BuildTwoDays, RebuildKeepsTheRepeatRulesOfTheMorning) {
  auto m = distinctArtists("08:00", "22:00");
  base::Time noon = at("2024-06-10T12:00:00+03:00");
  auto in0 = agent::PlanInput(m, noon, {}, std::nullopt);
  auto morning = agent::BuildTwoDays(in0, noon);
  auto kept = onAirAt(morning, noon);

  // The plan goes together with the history it was made from, because the plan alone knows nothing
  // of plays before its own first slot.
  agent::Replaced replaced{morning, in0.History};
  auto in1 = agent::PlanInput(m, noon, {kept}, std::nullopt, &replaced);
  auto rebuilt = agent::BuildTwoDays(in1, noon);
  EXPECT_EQ(slotsOf(rebuilt, "audio-1").front(), kept);
  EXPECT_EQ(repeats(morning, noon, rebuilt, noon), std::vector<std::string>{});
  EXPECT_TRUE(rebuilt.Warnings.empty());

  // The restart case: no replaced plan is passed, so the morning's plays have to be worked out
  // from the manifest and the kept slot.
  auto restarted = agent::BuildTwoDays(agent::PlanInput(m, noon, {kept}, std::nullopt), noon);
  EXPECT_EQ(repeats(morning, noon, restarted, noon), std::vector<std::string>{});

  // Half an hour on, a second rebuild still knows the morning before the first one.
  base::Time later = noon.Add(std::chrono::minutes(30));
  // The rebuilt plan starts on audio-1 with the track on air at noon, so the morning is reachable
  // only through in1.History. At 12:30 the six-hour window goes back to 06:30, so every play since
  // 08:00 still counts.
  agent::Replaced second{rebuilt, in1.History};
  auto in2 = agent::PlanInput(m, later, {onAirAt(rebuilt, later)}, std::nullopt, &second);
  auto again = agent::BuildTwoDays(in2, later);
  EXPECT_EQ(repeats(morning, noon, again, later), std::vector<std::string>{});
  EXPECT_EQ(repeats(rebuilt, later, again, later), std::vector<std::string>{});
}

// Without a track on air, a rebuild that knows the plan it replaces gives that plan again.
TEST(BuildTwoDays, RebuildWithoutKeptTrackIsTheSamePlan) {
  auto m = distinctArtists("08:00", "22:00");
  base::Time noon = at("2024-06-10T12:00:00+03:00");
  auto in0 = agent::PlanInput(m, noon, {}, std::nullopt);
  auto plan = agent::BuildTwoDays(in0, noon);
  agent::Replaced replaced{plan, in0.History};
  auto in1 = agent::PlanInput(m, noon, {}, std::nullopt, &replaced);
  // Makes sure the comparison below runs with a real history. Those earlier plays must not push
  // the same tracks out of their places in the new plan.
  EXPECT_FALSE(in1.History.empty());
  EXPECT_EQ(agent::BuildTwoDays(in1, noon), plan);
}

// A shop open around the clock: the tracks after today's opening keep the repeat rules with the
// ones that closed yesterday's period, on every day of a month.
TEST(BuildTwoDays, RepeatRulesHoldAcrossTheDayBoundary) {
  auto m = distinctArtists("06:00", "06:00");
  // Thirty seconds after opening, when yesterday's period has closed at 06:00 and today's first
  // track is under way.
  base::Time first = at("2024-06-01T06:00:30+03:00");
  for (int d = 0; d < 28; ++d) {
    base::Time now = playout::addDays(first.In(agent::PlanZone("Europe/Kyiv")), d);
    SCOPED_TRACE(base::FormatRFC3339Nano(now));
    auto in = agent::PlanInput(m, now, {}, std::nullopt);
    auto today = agent::BuildTwoDays(in, now);
    // Yesterday is built from the same input with only the day moved back, giving the plays that
    // today's opening tracks must not repeat.
    playout::Input y = in;
    y.Day = playout::addDays(in.Day, -1);
    auto yesterday = playout::Build(y);
    // Looking from a minute before now takes in the track that starts at the 06:00 opening; from
    // now itself, 06:00:30, it would be missed.
    EXPECT_EQ(repeats(yesterday, now, today, now.Add(-std::chrono::minutes(1))), std::vector<std::string>{});
  }
}

// A shop open 02:00 to 02:00 plans its night before midnight; re-planned at 00:30 (a restart, a
// new manifest), the night is the same.
TEST(BuildTwoDays, TheNightAfterMidnightIsThePlanMadeBeforeIt) {
  auto m = decode(manifest("02:00", "02:00"));
  for (int d = 0; d < 7; ++d) {
    // Planned at 23:00 the night belongs to today's period, but at 00:30 the date has changed and
    // the same hours come from yesterday's. Both routes must give equal slots.
    base::Time evening = playout::addDays(at("2024-06-10T23:00:00+03:00").In(agent::PlanZone("Europe/Kyiv")), d);
    base::Time night = evening.Add(std::chrono::minutes(90));
    base::Time closing = night.Add(std::chrono::minutes(90));
    SCOPED_TRACE(base::FormatRFC3339Nano(night));
    // Keeps the slots that touch 00:30 to 02:00, including one already running at 00:30, as both
    // plans should contain it.
    auto from = [&](const playout::Timeline& tl) {
      std::vector<playout::Slot> r;
      for (const auto& s : slotsOf(tl, "audio-1"))
        if (s.End() > night && s.Start < closing) r.push_back(s);
      return r;
    };
    auto before = from(agent::BuildTwoDays(agent::PlanInput(m, evening, {}, std::nullopt), evening));
    auto after = from(agent::BuildTwoDays(agent::PlanInput(m, night, {}, std::nullopt), night));
    // Guards against two empty lists comparing equal. Even if every track had the longest length,
    // 226 s, the 90 minutes would need more than 20.
    ASSERT_GT(before.size(), 20u);
    EXPECT_EQ(before, after);
  }
}

}  // namespace
