// The day's plan of large and hostile manifests, from the JSON text to the printed plan, as the
// `plan` command makes it: decode, engine input, today's and yesterday's builds, JSON. Each
// case reports its CPU time per plan, the size of the manifest and of the printed plan, and the
// peak memory of one plan made by a fresh run of the program (peak_MB).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/playback/dayplan.h"
#include "base/crypto.h"
#include "base/time.h"
#include "playout/records_json.h"
#include "protocol/manifest.h"

namespace {

using nlohmann::json;

json track(const std::string& id, int64_t ms, const std::string& artist) {
  return {
      {"id", id},
      {"title", "Title of " + id},
      {"artist", artist},
      {"kind", "audio"},
      {"role", "music"},
      {"duration_ms", ms},
      {"renditions", json::array({{{"profile", "audio-128k"}, {"asset", base::Sha256Hex(id)}, {"duration_ms", ms}}})}};
}

json spot(const std::string& id, const std::string& kind, int64_t ms) {
  std::string profile = kind == "audio" ? "audio-128k" : "video-720p";
  return {{"id", id},          {"kind", kind},
          {"role", "ad"},      {"duration_ms", ms},
          {"has_audio", true}, {"renditions", json::array({{{"profile", profile}, {"asset", base::Sha256Hex(id)}}})}};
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

// n tracks of 150 to 299 s, or all of fixedMS when it is given.
std::string library(int n, int64_t fixedMS = 0) {
  json m = shop();
  for (int i = 0; i < n; ++i)
    m["music"].push_back(track("music-" + std::to_string(i), fixedMS > 0 ? fixedMS : 150'000 + 1'000 * (i % 150),
                               "artist " + std::to_string(i % 2000)));
  return m.dump();
}

const std::map<std::string, std::function<std::string()>>& cases() {
  static const std::map<std::string, std::function<std::string()>> all = {
      {"a 100000 track library", [] { return library(100'000); }},
      {"a 128000 track library of 32 MB", [] { return library(128'000); }},
      // Every choice of the day keeps thousands of tracks out by the repeat rules.
      {"a 110000 tracks of 1 s", [] { return library(110'000, 1000); }},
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
         for (int i = 0; i < 5000; ++i)
           m["music"].push_back(track("t" + std::to_string(i), 1000, "a" + std::to_string(i)));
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
           m["campaigns"].push_back(
               campaign(id, {{"type", "fixed"}, {"times", {"12:00"}}}, "audio", spot(id, "audio", 30000)));
         }
         return m.dump();
       }},
      {"h 100000 outputs",
       [] {
         json m = json::parse(library(100));
         for (int i = 0; i < 100'000; ++i)
           m["outputs"].push_back({{"id", "out-" + std::to_string(i)}, {"kind", "audio"}});
         return m.dump();
       }},
  };
  return all;
}

std::string plan(const std::string& text, const base::Time& now) {
  auto m = protocol::DecodeManifest(text);
  if (!m) return m.error().Text();
  auto in = agent::PlanInput(std::move(*m), now, {}, std::nullopt);
  return playout::ToJSON(agent::BuildTwoDays(std::move(in), now)).dump(2);
}

base::Time planInstant() { return *base::ParseRFC3339("2026-03-05T12:00:00+02:00"); }

// Peak memory of one plan of the manifest text, in MB, made by a fresh run of this program that
// reads it from a file, so that nothing of this process counts.
double peakMB(const std::string& text) {
  char path[] = "/tmp/plan-bench-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  double mb = -1;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  if (FILE* p = written ? popen(("'" + self + "' --one " + path).c_str(), "r") : nullptr) {
    long kb = 0;
    if (fscanf(p, "%ld", &kb) == 1) mb = double(kb) / 1024.0;
    if (pclose(p) != 0) mb = -1;
  }
  unlink(path);
  return mb;
}

// The high-water mark of this process's resident memory, in kB.
long residentPeakKB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_Plan(benchmark::State& state, const std::string& name) {
  base::Time now = planInstant();
  std::string text = cases().at(name)();
  double peak = peakMB(text);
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
    benchmark::RegisterBenchmark(("BM_Plan/" + name).c_str(), BM_Plan, name)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  // --one FILE: plan that manifest once and exit (the peak memory run).
  if (argc == 3 && std::string_view(argv[1]) == "--one") {
    std::ifstream f(argv[2], std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(f), {}};
    if (plan(text, planInstant()).empty()) return 1;
    std::printf("%ld\n", residentPeakKB());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
