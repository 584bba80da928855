/*
 * Each builder fills in the fields the tests care about and leaves the others at their defaults,
 * so a test starts from a plain input and changes only what it is about. The readers at the end
 * take a finished Timeline apart by output or by warning code, or print it. Everything is inline
 * because several test sources include the header.
 */
#pragma once
// Builders for small engine inputs: a day in Kyiv, items with one file each, campaigns.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "playout/engine.h"
#include "playout/records_json.h"
#include "testutil.h"

namespace playout::testing {

// The file name follows from the ID, so a test can list available files or expect a slot's asset
// without looking the item up: item s has sha-s.
inline std::string Asset(const std::string& id) { return "sha-" + id; }

// The length is stored as given, so tests can pass 0 or 1 ms to see a track refused.
inline Item Music(const std::string& id, int64_t durMS, const std::string& artist = "", const std::string& lang = "") {
  Item it;
  it.ID = id;
  it.Title = "Title " + id;
  it.Artist = artist;
  it.Lang = lang;
  it.Kind = ItemKind::Audio;
  it.Role = "music";
  it.DurationMS = durMS;
  it.Renditions.push_back(Rendition{.Profile = "audio-128k", .Asset = Asset(id), .Orientation = "", .DurationMS = 0});
  return it;
}

// Serves for slides as well as ads, although the role is set to ad in both uses.
inline Item Spot(const std::string& id, const std::string& kind, int64_t durMS, const std::string& lang = "",
                 bool hasAudio = false) {
  Item it;
  it.ID = id;
  it.Title = "Spot " + id;
  it.Lang = lang;
  it.Kind = ItemKindOf(kind);
  it.Role = "ad";
  it.DurationMS = durMS;
  it.HasAudio = hasAudio;
  // The profile follows the kind; a kind other than audio or video gets the image profile.
  std::string profile = kind == "audio" ? "audio-128k" : kind == "video" ? "video-720p" : "image-hd";
  it.Renditions.push_back(Rendition{.Profile = profile, .Asset = Asset(id), .Orientation = "", .DurationMS = 0});
  return it;
}

inline Creative Made(const std::string& target, std::vector<Item> variants, int64_t weight = 0) {
  Creative c;
  c.Target = OutputKindOf(target);
  c.Weight = weight;
  c.Variants = std::move(variants);
  return c;
}

inline Campaign Fixed(const std::string& id, std::vector<std::string> times, std::vector<Creative> creatives,
                      bool hard = false, const std::string& advertiser = "") {
  Campaign c;
  c.ID = id;
  // Campaigns with different IDs get different advertisers unless the test names one.
  c.Advertiser = advertiser.empty() ? "adv-" + id : advertiser;
  c.Schedule.Type = "fixed";
  c.Schedule.Times = std::move(times);
  c.Schedule.Hard = hard;
  c.Creatives = std::move(creatives);
  return c;
}

inline Output Out(const std::string& id, const std::string& kind, const std::string& policy = "") {
  Output o;
  o.ID = id;
  o.Kind = OutputKindOf(kind);
  o.VideoSoundPolicy = policy;
  return o;
}

// Monday 2024-06-10 in Kyiv (UTC+3), shop open 08:00 to 22:00.
inline Input Day(const std::string& when = "2024-06-10T12:00:00+03:00") {
  // Opening hours are not set here; they are the defaults of Config.
  Input in;
  in.Location = Zone("Europe/Kyiv");
  in.Day = T(when, in.Location);
  // Fixed, so plans repeat; the seeding test in engine_test.cpp relies on this value.
  in.Seed = 42;
  return in;
}

inline std::string Dump(const Timeline& tl) { return ToJSON(tl).dump(); }

// Returns copies in timeline order, so the result stays valid when the timeline was a temporary,
// as in SlotsOf(Build(in), "a").
inline std::vector<Slot> SlotsOf(const Timeline& tl, const std::string& output) {
  std::vector<Slot> r;
  for (const auto& s : tl.Slots)
    if (s.Output == output) r.push_back(s);
  return r;
}

// Keeps the order in which the warnings were given, which tests rely on when they index the
// result.
inline std::vector<Warning> WarningsOf(const Timeline& tl, const std::string& code) {
  std::vector<Warning> r;
  for (const auto& w : tl.Warnings)
    if (w.Code == code) r.push_back(w);
  return r;
}

// Time of day of t in Kyiv as HH:MM:SS (with .mmm when not whole).
inline std::string Clock(const Time& t) { return S(t).substr(11, S(t).size() - 11 - 6); }

}  // namespace playout::testing
