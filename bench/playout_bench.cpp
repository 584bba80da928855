// One Build of a large shop: 4 audio and 2 display outputs, a music library of N items of 3 to 5
// minutes by 2,000 artists, 500 slides and 300 campaigns of every schedule type, open 07:00 to
// 23:00. Run with N = 1,000, 10,000 and 50,000 to see how the cost grows with the library.
#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>

#include "base/time.h"
#include "playout/records.h"

namespace {

using namespace std::chrono;
using playout::Campaign;
using playout::Creative;
using playout::Input;
using playout::Item;
using playout::Rendition;

// Makes an item with a single rendition that has the same duration as the item itself. The asset
// name comes from the id, so distinct ids give distinct assets. Callers fill in artist, language,
// weight and sound afterwards.
Item item(const std::string& id, const std::string& kind, const std::string& profile, int64_t durMS) {
  Item it;
  it.ID = id;
  it.Title = "Title " + id;
  it.Kind = playout::ItemKindOf(kind);
  it.DurationMS = durMS;
  it.Renditions.push_back(Rendition{.Profile = profile, .Asset = "sha-" + id, .Orientation = "", .DurationMS = durMS});
  return it;
}

// All random values come from one generator with a fixed seed, so the same item count gives the
// same shop on every call. The order of the draws matters: adding or moving one changes every
// value drawn after it. The music is drawn before the campaigns, so the campaigns' random fields
// also differ between library sizes.
Input largeShop(int64_t items) {
  std::mt19937_64 r(7);
  // Both bounds are included: n(0, 3) can pick any of the four entries of langs.
  auto n = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(r); };
  Input in;
  in.Location = *base::LoadZone("Europe/Kyiv");
  // The sum is a UTC instant, 10:00, which is 12:00 in Kyiv on that date, so the calendar day is 5
  // March in both.
  in.Day = base::Time::InZone(sys_days{year_month_day{year{2026}, month{3}, day{5}}} + hours(10), in.Location);
  in.Seed = 0x5eed;
  in.Config.Open = "07:00";
  in.Config.Close = "23:00";
  in.Config.Language.Primary = "uk";
  in.Config.Language.Extra = {"ru"};
  in.Config.Language.Mode = playout::LanguageMode::Alternate;
  for (int i = 0; i < 4; ++i)
    in.Outputs.push_back({.ID = "audio-" + std::to_string(i),
                          .Kind = playout::OutputKind::Audio,
                          .KindText = "",
                          .Orientation = "",
                          .MaxProfile = "",
                          .VideoSoundPolicy = ""});
  in.Outputs.push_back({.ID = "screen-0",
                        .Kind = playout::OutputKind::Display,
                        .KindText = "",
                        .Orientation = "",
                        .MaxProfile = "video-1080p",
                        .VideoSoundPolicy = "duck_music"});
  in.Outputs.push_back({.ID = "screen-1",
                        .Kind = playout::OutputKind::Display,
                        .KindText = "",
                        .Orientation = "",
                        .MaxProfile = "",
                        .VideoSoundPolicy = "replace_music"});
  const char* langs[] = {"uk", "ru", "en", ""};
  for (int64_t i = 0; i < items; ++i) {
    Item m = item("music-" + std::to_string(i), "audio", "audio-192k", n(180000, 300000));
    m.Artist = "artist-" + std::to_string(n(0, 1999));
    m.Lang = langs[n(0, 3)];
    m.Weight = n(0, 3);
    in.Music.push_back(std::move(m));
  }
  for (int i = 0; i < 500; ++i) {
    // Every fifth slide is a video, 100 of the 500; images get duration 0 and use no random draw.
    bool video = i % 5 == 0;
    in.Slides.push_back(item("slide-" + std::to_string(i), video ? "video" : "image",
                             video ? "video-1080p" : "image-hd", video ? n(10000, 30000) : 0));
  }
  const char* types[] = {"fixed", "every", "per_hour", "per_day"};
  for (int i = 0; i < 300; ++i) {
    Campaign c;
    c.ID = "campaign-" + std::to_string(i);
    c.Advertiser = "advertiser-" + std::to_string(n(0, 99));
    c.Category = "category-" + std::to_string(n(0, 9));
    c.Priority = n(0, 3);
    // Cycling by index rather than drawing gives exactly 75 campaigns of each type.
    c.Schedule.Type = types[i % 4];
    c.Schedule.Times = {std::to_string(n(7, 22)) + ":" + std::to_string(n(0, 59)), std::to_string(n(7, 22)) + ":30"};
    // About three hours of ads per output over the day: busy, but a day that still fits.
    c.Schedule.EveryMinutes = n(180, 720);
    c.Schedule.PerHour = 1;
    c.Schedule.PerDay = n(1, 3);
    if (c.Schedule.Type == "per_hour") {
      // The window starts at 19:00 at the latest and so ends by 22:00, inside the opening hours.
      int64_t from = n(7, 19);
      c.Schedule.From = std::to_string(from) + ":00";
      c.Schedule.To = std::to_string(from + 3) + ":00";
    }
    c.Schedule.Hard = n(0, 9) == 0;
    // Two targets in two languages give four variants per campaign, 1,200 in all.
    for (const char* target : {"audio", "display"}) {
      Creative cr;
      cr.Target = playout::OutputKindOf(target);
      cr.Weight = n(1, 3);
      for (const char* lang : {"uk", "ru"}) {
        bool audio = std::string(target) == "audio";
        Item v = item(c.ID + "-" + target + "-" + lang, audio ? "audio" : "video", audio ? "audio-192k" : "video-720p",
                      n(10000, 20000));
        v.Lang = lang;
        // The draw happens only for display variants, about a quarter of which carry sound.
        v.HasAudio = !audio && n(0, 3) == 0;
        cr.Variants.push_back(std::move(v));
      }
      c.Creatives.push_back(std::move(cr));
    }
    in.Campaigns.push_back(std::move(c));
  }
  return in;
}

// The shop is built once, outside the timed loop. The timeline is declared before the loop so that
// the last result is still there for the counters; replacing the previous one on each pass is part
// of the measured time.
void BM_Build(benchmark::State& state) {
  Input in = largeShop(state.range(0));
  playout::Timeline tl;
  for (auto _ : state) {
    tl = playout::Build(in);
    benchmark::DoNotOptimize(tl);
  }
  // Runs after the timing has ended: warnings are grouped by code and each code becomes a counter
  // of its own beside the slot count.
  std::map<std::string, double> byCode;
  for (const auto& w : tl.Warnings) byCode[w.Code] += 1;
  state.counters["slots"] = double(tl.Slots.size());
  for (const auto& [code, count] : byCode) state.counters[code] = count;
  // Gives Complexity() the N of this run, from which it fits the growth curve over the three
  // sizes.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Build)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
