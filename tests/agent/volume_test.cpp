/*
 * Table tests for the playback volume in three steps: a base from the settings and the output's
 * stored override, a gain in decibels on a cubic scale, and a target that weighs the base against
 * output kind, mute, role and duck. Gain and target rows share their numbers, so a change to the
 * curve moves both.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/playback/volume.h"

namespace {

using nlohmann::json;

// The wanted values fit a factor of 10^(db/60), rounded to the nearest whole: 60 at -12 dB is 60 *
// 0.631 = 37.9, so 38.
TEST(Volume, WithGainScalesCubicallyAndStaysInRange) {
  struct Case {
    int volume;
    double db;
    int want;
  } cases[] = {
      {60, -12, 38},  // duck
      {60, 3, 67},    // ad gain
      {60, -9, 42},   // both
      {100, 6, 100},  // limited to 100
      {0, 20, 0},    {60, 0, 60}, {50, -1000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::withGain(c.volume, c.db), c.want) << c.volume << " " << c.db;
}

// The minimum is applied before the maximum, so the maximum wins when they cross: 10 is raised to
// 30, then cut to 20.
TEST(Volume, BaseVolumeFromSettingsAndStoredOverride) {
  struct Case {
    json settings;
    std::optional<std::string> stored;
    int want;
  } cases[] = {
      {json::object(), std::nullopt, 60},
      {{{"audio.volume", 72.9}}, std::nullopt, 72},    // truncated
      {{{"audio.volume", "loud"}}, std::nullopt, 60},  // wrong type counts as missing
      {{{"audio.volume", 60}}, "45", 45},              // the output's own volume wins
      {{{"audio.volume", 60}}, "\"45\"", 60},          // not a JSON number: ignored
      {{{"audio.volume", 60}}, "garbage", 60},
      {{{"audio.volume", 90}, {"audio.volume_max", 80}}, std::nullopt, 80},
      {{{"audio.volume", 10}, {"audio.volume_min", 25}}, std::nullopt, 25},
      {{{"audio.volume", 10}, {"audio.volume_min", 30}, {"audio.volume_max", 20}}, std::nullopt, 20},  // crossed
      {{{"audio.volume", 90}, {"audio.volume_min", 30}, {"audio.volume_max", 20}}, std::nullopt, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::baseVolume(base::AnyJSON(c.settings), c.stored), c.want) << c.settings.dump();
  }
}

// Duck and ad gain are added in decibels before one conversion: -12 + 3 = -9 dB turns 60 into 42.
// Rounding in between would give 38 and then 43.
TEST(Volume, TargetFollowsKindMuteRoleAndDuck) {
  struct Case {
    const char* name;
    const char* kind;
    const char* policy;
    bool muted;
    const char* role;
    bool ducked;
    double adGainDB;
    int want;
  } cases[] = {
      {"music", "audio", "", false, "music", false, 3, 60},  // the ad gain is for ads only
      {"ducked", "audio", "", false, "music", true, 0, 38},
      {"ad", "audio", "", false, "ad", false, 3, 67},
      {"ducked ad", "audio", "", false, "ad", true, 3, 42},
      {"muted", "audio", "", true, "music", false, 0, 0},
      {"silent output", "audio", "", false, "", false, 0, 60},
      {"screen ducking music", "display", "duck_music", false, "ad", false, 0, 60},
      {"screen muted", "display", "mute", false, "ad", false, 0, 0},
      {"screen without policy", "display", "", false, "ad", false, 0, 0},
  };
  for (const auto& c : cases) {
    agent::VolumeInputs in;
    in.kind = playout::OutputKindOf(c.kind);
    in.soundPolicy = c.policy;
    in.muted = c.muted;
    in.role = playout::SlotRoleOf(c.role);
    in.ducked = c.ducked;
    in.base = 60;
    in.adGainDB = c.adGainDB;
    EXPECT_EQ(agent::targetVolume(in), c.want) << c.name;
  }
}

}  // namespace
