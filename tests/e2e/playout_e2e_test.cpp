// A paired agent with a manifest and cached media sounds its schedule through real mpv processes
// (null audio) and every play reaches the server. The agent's clock is moved through the server's
// time answer so that the shop opens a few seconds after the agent starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/playback/dayplan.h"
#include "paired_agent.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

using e2e::item;
using e2e::kPlayer;
using e2e::mpvGet;
using e2e::mpvOf;
using e2e::T;
using e2e::uuid;
using e2e::waitFor;

class PlayoutE2E : public e2e::PairedAgentE2E {
 protected:
  // The plan the agent builds for this manifest and cache before the shop opens.
  std::vector<playout::Slot> plan(const json& manifest, const std::string& output, const base::Time& at) {
    auto m = protocol::DecodeManifest(manifest.dump());
    EXPECT_TRUE(m) << m.error().Text();
    EXPECT_TRUE(cache->Rescan());
    auto tl = agent::BuildTwoDays(agent::PlanInput(*m, at, {}, cache->Available()), at);
    std::vector<playout::Slot> out;
    for (const auto& s : tl.Slots)
      if (s.Output == output) out.push_back(s);
    std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.Start < y.Start; });
    return out;
  }
};

json settings() {
  return {{"hours.open", "10:00"},
          {"hours.close", "12:00"},
          {"rotation.track_repeat_hours", 0},
          {"rotation.artist_repeat_minutes", 0},
          {"audio.volume", 50},
          {"audio.ad_gain_db", 6}};
}

int64_t msBetween(const base::Time& a, const base::Time& b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(a - b).count();
}

TEST_F(PlayoutE2E, TheScheduleSoundsAndEveryPlayReachesTheServer) {
  json music = json::array();
  const double hz[] = {220, 262, 330, 392};
  for (int i = 0; i < 4; ++i) music.push_back(item(uuid(1 + i), media(hz[i], 3), 3000));
  std::string spot = media(523, 2);
  std::string pool = media(175, 20);
  json manifest = {{"player_id", kPlayer},
                   {"timezone", "UTC"},
                   {"settings", settings()},
                   {"outputs", {{{"id", "audio-main"}, {"kind", "audio"}}}},
                   {"music", music},
                   {"campaigns",
                    {{{"id", uuid(101)},
                      {"advertiser", "Corner Bakery"},
                      {"schedule", {{"type", "fixed"}, {"times", {"10:00"}}, {"hard", true}}},
                      {"creatives", {{{"target", "audio"}, {"variants", {item(uuid(102), spot, 2000)}}}}}}}},
                   {"emergency", {item(uuid(201), pool, 20000)}}};
  const base::Time start = T("2026-03-10T09:59:57Z");
  auto slots = plan(manifest, "audio-main", start);
  ASSERT_GE(slots.size(), 8u);
  ASSERT_EQ(slots[0].Start, T("2026-03-10T10:00:00Z"));

  // The file of the first slot planned 8 s or more after the opening is deleted at 10:00:05.
  const base::Time removeAt = T("2026-03-10T10:00:05Z");
  size_t gone = 0;
  while (slots[gone].Start < T("2026-03-10T10:00:08Z")) ++gone;
  std::string goneAsset = slots[gone].Asset;
  for (size_t i = 0; i < gone; ++i) {
    if (slots[i].Asset == goneAsset && slots[i].Start >= removeAt) gone = i;  // its first play after the deletion
  }
  serve(manifest, start);
  startAgent();

  // The ad sounds at its own volume, the music at the base volume. mpv is watched while each file
  // plays rather than at a set instant, which a busy machine may reach before the volume is sent.
  const fs::path sock = dir / "mpv-audio-main.sock";
  auto playing = [&](const std::string& asset) {
    json path = mpvGet(sock, "path");
    return path.is_string() && path.get<std::string>().find(asset) != std::string::npos;
  };
  // The file is looked at on both sides of the volume, so the volume is the one it plays at.
  auto playsAt = [&](const std::string& asset, double volume) {
    if (!playing(asset)) return false;
    bool at = mpvGet(sock, "volume") == volume;
    return at && playing(asset);
  };
  const playout::Slot* ad = nullptr;
  for (const auto& s : slots)
    if (s.Role == playout::SlotRole::Ad && !ad) ad = &s;
  ASSERT_NE(ad, nullptr);
  // 50 raised by 6 dB on mpv's cubic scale.
  ASSERT_TRUE(waitFor([&] { return playsAt(ad->Asset, 63.0); }, 30s)) << mpvGet(sock, "volume");
  const playout::Slot* music0 = nullptr;
  for (const auto& s : slots)
    if (s.Role == playout::SlotRole::Music && s.Start > ad->Start && !music0) music0 = &s;
  ASSERT_TRUE(waitFor([&] { return playsAt(music0->Asset, 50.0); }, 30s)) << mpvGet(sock, "volume");

  ASSERT_TRUE(waitUntilAgentTime(removeAt));
  fs::remove(cache->Path(goneAsset));

  // The upload comes within a minute of the start; the plays up to then are in it.
  ASSERT_TRUE(waitFor([&] { return server.Count("POST", "/agent/playlog") > 0; }, 75s));
  // The agent deletes the plays the server answered for just after the answer; a stop in between
  // rightly leaves them queued to be sent again, so wait for the deletion before stopping.
  ASSERT_TRUE(waitFor(
      [&] {
        auto sent = uploaded();
        for (const auto& e : stored())
          if (sent.contains(e.EventID.String())) return false;
        return true;
      },
      30s));
  stopAgent();
  auto events = uploaded();
  std::vector<protocol::PlayEvent> byStart;
  for (auto& [id, e] : events) byStart.push_back(e);
  std::sort(byStart.begin(), byStart.end(), [](auto& x, auto& y) { return x.StartedAt < y.StartedAt; });

  const base::Time checkedUntil = slots[gone].End().Add(5s);
  size_t ei = 0;
  for (size_t i = 0; i < slots.size() && slots[i].End() <= checkedUntil; ++i) {
    const auto& s = slots[i];
    SCOPED_TRACE("slot " + std::to_string(i) + " " + std::string(playout::SlotRoleText(s.Role)) + " at " +
                 base::FormatRFC3339Nano(s.Start));
    while (ei < byStart.size() && byStart[ei].Role == "emergency") ++ei;
    ASSERT_LT(ei, byStart.size());
    const auto& e = byStart[ei++];
    EXPECT_EQ(e.ItemID->String(), s.ItemID);
    EXPECT_EQ(e.Role, playout::SlotRoleText(s.Role));
    EXPECT_LE(std::abs(msBetween(e.StartedAt, s.Start)), 1000);
    EXPECT_TRUE(e.ClockOK);
    if (i == gone) {
      EXPECT_EQ(e.Result, "missing");
      EXPECT_EQ(e.PlayedMS, 0);
      // Its time is filled from the pool.
      bool filled = false;
      for (const auto& p : byStart) {
        if (p.Role == "emergency" && std::abs(msBetween(p.StartedAt, s.Start)) < 1000) {
          filled = true;
          EXPECT_EQ(p.Asset, pool);
          EXPECT_NEAR(p.PlayedMS, s.DurationMS, 600);
        }
      }
      EXPECT_TRUE(filled);
    } else {
      EXPECT_EQ(e.Result, "complete");
      EXPECT_NEAR(e.PlayedMS, s.DurationMS, 600);
    }
  }
  // What was uploaded left the queue; only plays recorded after the upload (and the one cut by
  // the stop) can remain.
  for (const auto& e : stored()) EXPECT_FALSE(events.contains(e.EventID.String())) << e.EventID.String();
  EXPECT_EQ(logLines("timeline built").empty(), false);
}

TEST_F(PlayoutE2E, AFrozenPlayerIsRestartedAndAKilledOneFilledFromThePool) {
  json music = json::array();
  const double hz[] = {220, 262, 330};
  for (int i = 0; i < 3; ++i) music.push_back(item(uuid(1 + i), media(hz[i], 40), 40000));
  std::string pool = media(175, 60);
  json manifest = {{"player_id", kPlayer},
                   {"timezone", "UTC"},
                   {"settings", settings()},
                   {"outputs", {{{"id", "frozen"}, {"kind", "audio"}}, {{"id", "killed"}, {"kind", "audio"}}}},
                   {"music", music},
                   {"emergency", {item(uuid(201), pool, 60000)}}};
  const base::Time start = T("2026-03-10T09:59:58Z");
  const base::Time open = T("2026-03-10T10:00:00Z");
  serve(manifest, start);
  startAgent();
  ASSERT_TRUE(waitUntilAgentTime(open.Add(3s)));
  pid_t frozen = mpvOf(dir / "mpv-frozen.sock");
  pid_t killed = mpvOf(dir / "mpv-killed.sock");
  ASSERT_GT(frozen, 0);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(::kill(frozen, SIGSTOP), 0);
  ASSERT_EQ(::kill(killed, SIGKILL), 0);

  // The silence watch restarts the frozen mpv and replays the track where it should be.
  ASSERT_TRUE(waitFor([&] { return !logLines("silence on the output: restarting mpv").empty(); }, 30s));
  auto restart = logLines("silence on the output: restarting mpv")[0];
  EXPECT_EQ(restart["output"], "frozen");
  EXPECT_EQ(restart["attempt"], 1);
  auto restartAt = base::ParseRFC3339(restart["time"].get<std::string>());
  ASSERT_TRUE(restartAt) << restart.dump();
  ::kill(frozen, SIGKILL);  // the restart killed it already; never leave a stopped process behind
  // The replay is looked at as soon as it plays, however long mpv takes to start on a busy
  // machine: it resumes no earlier than where the track stood when the restart began, and never
  // ahead of the clock.
  json pos;
  ASSERT_TRUE(waitFor([&] { return (pos = mpvGet(dir / "mpv-frozen.sock", "playback-time")).is_number(); }, 30s))
      << pos.dump();
  double want = std::chrono::duration<double>(agentNow() - open).count();
  double stood = std::chrono::duration<double>(restartAt->Add(offset) - open).count();
  EXPECT_LE(pos.get<double>(), want + 1.5);
  EXPECT_GE(pos.get<double>(), stood - 1.5);

  // The killed one's exit is known at once: its play ends interrupted and the pool fills the rest.
  ASSERT_TRUE(waitFor([&] { return !logLines("mpv ended during the play").empty(); }, 30s));
  EXPECT_EQ(logLines("mpv ended during the play")[0]["output"], "killed");
  ASSERT_TRUE(waitFor([&] { return mpvGet(dir / "mpv-killed.sock", "playback-time").is_number(); }, 5s));
  stopAgent();

  std::vector<protocol::PlayEvent> frozenPlays, killedPlays;
  for (const auto& e : stored()) (e.OutputID == "frozen" ? frozenPlays : killedPlays).push_back(e);
  auto byStart = [](auto& v) {
    std::sort(v.begin(), v.end(), [](auto& x, auto& y) { return x.StartedAt < y.StartedAt; });
  };
  byStart(frozenPlays);
  byStart(killedPlays);
  ASSERT_GE(killedPlays.size(), 2u);
  EXPECT_EQ(killedPlays[0].Role, "music");
  EXPECT_EQ(killedPlays[0].Result, "interrupted");
  EXPECT_EQ(killedPlays[1].Role, "emergency");
  EXPECT_EQ(killedPlays[1].Asset, pool);
  ASSERT_GE(frozenPlays.size(), 1u);
  EXPECT_EQ(frozenPlays[0].Role, "music");
  EXPECT_LE(std::abs(msBetween(frozenPlays[0].StartedAt, open)), 1000);
}

}  // namespace
