// The picture of a big day: `mirvane-agent plan -svg` on a shop open 16 hours with two sound
// outputs and two screens, a 20,000-track library, slides every 10 seconds and ads on every
// output, beside the JSON of the same plan. Reports the command's CPU time and peak memory and
// the size of the picture (svg_MB) and of the JSON (json_MB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"

// Builds one large manifest, writes it to a temporary directory named after the process and runs
// the agent executable on it as a child, in one case for the picture and in the other for the
// JSON. The child's standard output goes to a file whose size becomes a counter, while its exit
// status, CPU time and peak memory are collected when it is waited for. Each case writes the
// manifest afresh and removes the directory at its end, so neither depends on files left by the
// other.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The kind settles the profile (an image gets image-720p) and only a video has sound. The artist
// comes from a hash of the id, which spreads a large library over at most 3,000 names.
json item(const std::string& id, const std::string& kind, int64_t ms) {
  std::string profile = kind == "audio" ? "audio-128k" : kind + "-720p";
  return {{"id", id},
          {"title", "Title of " + id},
          {"artist", "artist " + std::to_string(std::hash<std::string>{}(id) % 3000)},
          {"kind", kind},
          {"duration_ms", ms},
          {"has_audio", kind == "video"},
          {"renditions", json::array({{{"profile", profile}, {"asset", base::Sha256Hex(id)}, {"duration_ms", ms}}})}};
}

json campaign(const std::string& id, const std::string& target, json variant, int everyMinutes) {
  return {{"id", id},
          {"advertiser", "advertiser " + id},
          {"schedule", {{"type", "every"}, {"every_minutes", everyMinutes}}},
          {"creatives", json::array({{{"target", target}, {"variants", json::array({std::move(variant)})}}})}};
}

std::string bigDay() {
  json m = {{"player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"},
            {"timezone", "Europe/Kyiv"},
            {"settings", {{"hours.open", "06:00"}, {"hours.close", "22:00"}}},
            {"outputs",
             json::array({{{"id", "audio-floor"}, {"kind", "audio"}},
                          {{"id", "audio-cafe"}, {"kind", "audio"}},
                          {{"id", "screen-entrance"}, {"kind", "display"}, {"video_sound_policy", "duck_music"}},
                          {{"id", "screen-checkout"}, {"kind", "display"}, {"video_sound_policy", "duck_music"}}})},
            {"music", json::array()},
            {"slides", json::array()},
            {"campaigns", json::array()}};
  // Lengths cycle from 150 to 269 s: track 119 lasts 269 s and track 120 is back at 150 s.
  for (int i = 0; i < 20'000; ++i)
    m["music"].push_back(item("music-" + std::to_string(i), "audio", 150'000 + 1'000 * (i % 120)));
  for (int i = 0; i < 200; ++i) m["slides"].push_back(item("slide-" + std::to_string(i), "image", 10'000));
  // Twenty spots of 30 s, each due every 30 minutes, ask for 600 s of ads per half hour.
  for (int i = 0; i < 20; ++i) {
    std::string id = "spot-" + std::to_string(i);
    m["campaigns"].push_back(campaign(id, "audio", item(id, "audio", 30'000), 30));
  }
  for (int i = 0; i < 10; ++i) {
    std::string id = "video-" + std::to_string(i);
    m["campaigns"].push_back(campaign(id, "display", item(id, "video", 20'000), 60));
  }
  return m.dump();
}

struct Child {
  // Stays -1 when the child could not be started or was ended by a signal.
  int status = -1;
  double cpu = 0;  // user + system seconds
  double peakMB = 0;
};

// The arguments are taken by value because argv holds pointers into these strings, which must stay
// alive and writable until the spawn returns.
Child spawn(std::vector<std::string> args, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  pid_t pid = -1;
  // argv[0] is used as a path as it stands, with no search of PATH.
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return c;
  int st = 0;
  rusage ru{};
  // wait4 returns the usage of this one child, where getrusage would combine all the children
  // waited for so far.
  wait4(pid, &st, 0, &ru);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  c.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // Linux gives ru_maxrss in kB.
  c.peakMB = double(ru.ru_maxrss) / 1024;
  return c;
}

void BM_PlanSVGOfABigDay(benchmark::State& state, bool svg) {
  fs::path dir = fs::temp_directory_path() / ("plan-svg-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path manifest = dir / "manifest.json", out = dir / "plan.out";
  // The temporary stream closes at the end of this statement, so the manifest is flushed before
  // the child opens it.
  std::ofstream(manifest, std::ios::binary) << bigDay();
  Child c;
  for (auto _ : state) {
    std::vector<std::string> args = {MIRVANE_AGENT_EXE, "plan"};
    if (svg) args.insert(args.end(), {"-svg", "-"});
    args.insert(args.end(), {manifest.string(), "2026-03-05T12:00:00+02:00"});
    c = spawn(args, out);
    if (c.status != 0) {
      state.SkipWithError("plan failed");
      break;
    }
  }
  state.counters["cpu_s"] = c.cpu;
  state.counters["peak_MB"] = c.peakMB;
  state.counters[svg ? "svg_MB" : "json_MB"] = double(fs::file_size(out)) / (1 << 20);
  state.counters["manifest_MB"] = double(fs::file_size(manifest)) / (1 << 20);
  fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_PlanSVGOfABigDay, svg, true)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_PlanSVGOfABigDay, json, false)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
