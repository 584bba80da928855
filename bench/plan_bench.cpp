// The day's plan of large and hostile manifests, from the JSON text to the printed plan, as the
// `plan` command makes it: decode, engine input, today's and yesterday's builds, JSON. Each
// case reports its CPU time per plan, the size of the manifest and of the printed plan, and the
// peak memory of one plan made in a child process of its own (peak_MB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/dayplan.h"
#include "base/crypto.h"
#include "base/time.h"
#include "playout/records_json.h"
#include "protocol/manifest.h"

namespace {

using nlohmann::json;

json track(const std::string& id, int64_t ms, const std::string& artist) {
  return {{"id", id},
          {"title", "Title of " + id},
          {"artist", artist},
          {"kind", "audio"},
          {"role", "music"},
          {"duration_ms", ms},
          {"renditions", json::array({{{"profile", "audio-128k"}, {"asset", base::Sha256Hex(id)}, {"duration_ms", ms}}})}};
}

json spot(const std::string& id, const std::string& kind, int64_t ms) {
  std::string profile = kind == "audio" ? "audio-128k" : "video-720p";
  return {{"id", id},
          {"kind", kind},
          {"role", "ad"},
          {"duration_ms", ms},
          {"has_audio", true},
          {"renditions", json::array({{{"profile", profile}, {"asset", base::Sha256Hex(id)}}})}};
}

json campaign(const std::string& id, json schedule, const std::string& target, json variant) {
  return {{"id", id},
          {"advertiser", "advertiser " + id},
          {"schedule", std::move(schedule)},
          {"creatives", json::array({{{"target", target}, {"variants", json::array({std::move(variant)})}}})}};
}

// A shop open around the clock with two sound outputs and a screen that ducks the music.
json shop() {
  return {{"player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"},
          {"timezone", "Europe/Kyiv"},
          {"settings", {{"hours.open", "00:00"}, {"hours.close", "00:00"}}},
          {"outputs", json::array({{{"id", "audio-1"}, {"kind", "audio"}},
                                   {{"id", "audio-2"}, {"kind", "audio"}},
                                   {{"id", "screen"}, {"kind", "display"}, {"video_sound_policy", "duck_music"}}})},
          {"music", json::array()},
          {"slides", json::array()},
          {"campaigns", json::array()}};
}

std::string library(int n) {
  json m = shop();
  for (int i = 0; i < n; ++i)
    m["music"].push_back(track("music-" + std::to_string(i), 150'000 + 1'000 * (i % 150), "artist " + std::to_string(i % 2000)));
  return m.dump();
}

const std::map<std::string, std::function<std::string()>>& cases() {
  static const std::map<std::string, std::function<std::string()>> all = {
      {"a 100000 track library", [] { return library(100'000); }},
      {"b 30 tracks of 1 ms",
       [] {
         json m = shop();
         for (int i = 0; i < 30; ++i) m["music"].push_back(track("t" + std::to_string(i), 1, "a"));
         return m.dump();
       }},
      {"c a slide of a 1 ms video",
       [] {
         json m = shop();
         json v = spot("slide", "video", 1);
         v["role"] = "slide";
         m["slides"].push_back(v);
         return m.dump();
       }},
      {"d 5000 tracks of 1 s",
       [] {
         json m = shop();
         for (int i = 0; i < 5000; ++i) m["music"].push_back(track("t" + std::to_string(i), 1000, "a" + std::to_string(i)));
         return m.dump();
       }},
      {"e 50 campaigns 1e9 an hour",
       [] {
         json m = json::parse(library(100));
         for (int i = 0; i < 50; ++i) {
           std::string id = "c" + std::to_string(i);
           json s = {{"type", "per_hour"}, {"per_hour", 1'000'000'000}};
           m["campaigns"].push_back(campaign(id, s, "audio", spot(id, "audio", 15000)));
           m["campaigns"].push_back(campaign(id + "v", s, "display", spot(id + "v", "video", 15000)));
         }
         return m.dump();
       }},
      {"f a 5 MB title",
       [] {
         json m = json::parse(library(3));
         m["music"][0]["title"] = std::string(5 << 20, 'x');
         return m.dump();
       }},
      {"g 20000 advertisers in one unlimited block",
       [] {
         json m = json::parse(library(100));
         m["settings"]["rotation.max_ad_block_s"] = 0;
         for (int i = 0; i < 20'000; ++i) {
           std::string id = "c" + std::to_string(i);
           m["campaigns"].push_back(campaign(id, {{"type", "fixed"}, {"times", {"12:00"}}}, "audio", spot(id, "audio", 30000)));
         }
         return m.dump();
       }},
      {"h 100000 outputs",
       [] {
         json m = json::parse(library(100));
         for (int i = 0; i < 100'000; ++i) m["outputs"].push_back({{"id", "out-" + std::to_string(i)}, {"kind", "audio"}});
         return m.dump();
       }},
  };
  return all;
}

std::string plan(const std::string& text, const base::Time& now) {
  auto m = protocol::DecodeManifest(text);
  if (!m) return m.error().text();
  auto in = agent::PlanInput(*m, now, {}, std::nullopt);
  return playout::ToJSON(agent::BuildTwoDays(in, now)).dump(2);
}

// Peak memory of one plan, made in a child so that nothing of this process counts.
double peakMB(const std::string& name, const base::Time& now) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string text = cases().at(name)();
    std::string out = plan(text, now);
    _exit(out.empty() ? 1 : 0);
  }
  int status = 0;
  struct rusage ru{};
  if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return -1;
  return double(ru.ru_maxrss) / 1024.0;
}

void BM_Plan(benchmark::State& state, const std::string& name) {
  base::Time now = *base::ParseRFC3339("2026-03-05T12:00:00+02:00");
  double peak = peakMB(name, now);
  std::string text = cases().at(name)();
  size_t printed = 0;
  for (auto _ : state) {
    std::string out = plan(text, now);
    printed = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["manifest_MB"] = double(text.size()) / (1 << 20);
  state.counters["printed_MB"] = double(printed) / (1 << 20);
  state.counters["peak_MB"] = peak;
}

const bool registered = [] {
  for (const auto& [name, make] : cases())
    benchmark::RegisterBenchmark(("BM_Plan/" + name).c_str(), BM_Plan, name)->Unit(benchmark::kMillisecond)->Iterations(1);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
