// The real `mirvane-agent run` process as a shop's PC runs it: paired, served by the fake
// management server on 127.0.0.1, playing through real mpv processes (null audio). Everything is
// read from outside, from /proc and the agent's own log, and every figure is a ratio beside its
// anchor measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "cache/cache.h"
#include "e2e/agent_process.h"
#include "fakes/fake_server.h"
#include "fakes/fake_ws.h"
#include "fakes/tone.h"
#include "state/state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kToken = "device-token-1";
const char* kPlayer = "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f";

// utime + stime of a process, in seconds; 0 when it cannot be read.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  unsigned long long ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) ut = std::stoull(field);
    if (i == 15) st = std::stoull(field);
  }
  return double(ut + st) / double(sysconf(_SC_CLK_TCK));
}

// The mpv processes whose IPC socket lies in dir.
std::vector<pid_t> mpvsIn(const fs::path& dir) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find("--input-ipc-server=" + dir.string()) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

double mpvCPU(const fs::path& dir) {
  double sum = 0;
  for (pid_t p : mpvsIn(dir)) sum += cpuSeconds(p);
  return sum;
}

long lineCount(const fs::path& file) {
  std::ifstream f(file);
  long n = 0;
  for (std::string l; std::getline(f, l);) ++n;
  return n;
}

json item(int n, const std::string& sha, int64_t ms) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return {{"id", id},
          {"title", "track " + std::to_string(n)},
          {"artist", "artist " + std::to_string(n % 500)},
          {"kind", "audio"},
          {"duration_ms", ms},
          {"renditions", {{{"profile", "audio-wav"}, {"asset", sha}, {"duration_ms", ms}}}}};
}

// A shop's PC: a paired data directory with a content cache, the server, and the agent process.
struct Shop {
  fs::path dir;
  fakes::FakeServer server;
  fakes::FakeWSServer channel;  // accepts the command channel and reads it
  std::unique_ptr<cache::Cache> cache;
  e2e::AgentProcess agent;

  explicit Shop(const std::string& name) {
    dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    auto st = state::OpenState(dir.string());
    (void)(*st)->Set("device_token", kToken);
    (void)(*st)->Set("player_id", kPlayer);
    (void)(*st)->Set("endpoints", json::array({channel.URL()}).dump());
    (void)(*st)->Close();
    cache = std::move(*cache::Cache::Open((dir / "cache").string()));
    server.SetToken(kToken);
  }
  ~Shop() {
    agent.stop();
    fs::remove_all(dir);
  }
  // A tone placed in the cache under its digest.
  std::string media(double hz, double seconds) {
    std::string bytes = fakes::ToneWav(hz, seconds);
    if (!fs::exists(dir / "tone.wav")) std::ofstream(dir / "tone.wav", std::ios::binary) << bytes;
    std::string sha = base::Sha256Hex(bytes);
    (void)cache::MakeParents(cache->Dir(), sha);
    std::ofstream(cache->Path(sha), std::ios::binary) << bytes;
    return sha;
  }
  // Serves the manifest, with the server's clock reading agentNow now, and starts the agent.
  bool open(const json& manifest, const char* agentNow) {
    auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(*base::ParseRFC3339(agentNow) - base::Now());
    server.SetTime({fakes::TimeStep{offset, 0ms}});
    server.SetManifest(manifest.dump(), "\"bench-1\"");
    return agent.start(dir, server.URL(), "mpv", "--ao=null --vo=null");
  }
  bool waitForMpvs(size_t n) {
    return e2e::waitFor([&] { return mpvsIn(dir).size() >= n; }, 30s);
  }
};

json manifest(json outputs, json music) {
  return {{"player_id", kPlayer},
          {"timezone", "UTC"},
          {"settings",
           {{"hours.open", "10:00"},
            {"hours.close", "12:00"},
            {"rotation.track_repeat_hours", 0},
            {"rotation.artist_repeat_minutes", 0}}},
          {"outputs", outputs},
          {"music", music}};
}

json fourOutputs() {
  json outputs = json::array();
  for (int i = 1; i <= 4; ++i) outputs.push_back({{"id", "out" + std::to_string(i)}, {"kind", "audio"}});
  return outputs;
}

// The agent's CPU beside its four mpv processes' over the period, and its log lines per hour.
void measurePlaying(benchmark::State& bs, Shop& shop, std::chrono::seconds period) {
  if (!shop.waitForMpvs(4)) {
    bs.SkipWithError("the agent did not start its four mpv processes");
    return;
  }
  std::this_thread::sleep_for(3s);  // past the start
  const pid_t pid = shop.agent.pid();
  const double agent0 = cpuSeconds(pid), mpv0 = mpvCPU(shop.dir);
  const long lines0 = lineCount(shop.dir / "agent.log");
  std::this_thread::sleep_for(period);
  const double agent = cpuSeconds(pid) - agent0, mpv = mpvCPU(shop.dir) - mpv0;
  bs.counters["agent_cpu_s"] = agent;
  bs.counters["mpv_cpu_s"] = mpv;
  bs.counters["agent_share_of_mpv"] = mpv > 0 ? agent / mpv : 0;
  bs.counters["log_lines_per_hour"] =
      double(lineCount(shop.dir / "agent.log") - lines0) * 3600.0 / double(period.count());
}

// Four sound outputs of 12-second tracks.
void BM_ProcessCPUBesideMPV(benchmark::State& bs) {
  for (auto _ : bs) {
    Shop shop("process-cpu-bench");
    json music = json::array();
    for (int i = 0; i < 6; ++i) music.push_back(item(i + 1, shop.media(200 + 40 * i, 12), 12000));
    if (!shop.open(manifest(fourOutputs(), music), "2026-03-10T10:00:00Z")) {
      bs.SkipWithError("the agent did not start");
      break;
    }
    measurePlaying(bs, shop, 60s);
  }
}

// The same four outputs with 2-second tracks and, every minute, an ad block whose two language
// versions are 800 ms apart: the short gaps between plays.
void BM_ProcessCPUInShortGaps(benchmark::State& bs) {
  for (auto _ : bs) {
    Shop shop("process-gaps-bench");
    json music = json::array();
    for (int i = 0; i < 6; ++i) music.push_back(item(i + 1, shop.media(200 + 40 * i, 2), 2000));
    json m = manifest(fourOutputs(), music);
    m["settings"]["language.primary"] = "uk";
    m["settings"]["language.extra"] = json::array({"ru"});
    m["settings"]["language.mode"] = "sequence";
    m["settings"]["language.pause_between_ms"] = 800;
    json uk = item(101, shop.media(700, 2), 2000);
    uk["lang"] = "uk";
    json ru = item(102, shop.media(800, 2), 2000);
    ru["lang"] = "ru";
    json times = json::array();
    for (int minute = 0; minute < 5; ++minute) times.push_back("10:0" + std::to_string(minute));
    m["campaigns"] = json::array({{{"id", "6f1c1b8e-4a5e-4c55-9f57-000000000101"},
                                   {"advertiser", "Bakery"},
                                   {"schedule", {{"type", "fixed"}, {"times", times}, {"hard", true}}},
                                   {"creatives", {{{"target", "audio"}, {"variants", {uk, ru}}}}}}});
    if (!shop.open(m, "2026-03-10T10:00:00Z")) {
      bs.SkipWithError("the agent did not start");
      break;
    }
    measurePlaying(bs, shop, 120s);
  }
}

// A size in KiB from the process's status ("VmRSS:", "VmHWM:"); 0 when it cannot be read.
long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);) {
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(key.size()));
  }
  return 0;
}

// The resident size once it has not changed for a second.
long settledKiB(pid_t pid) {
  long last = -1;
  for (int same = 0, i = 0; same < 5 && i < 300; ++i) {
    std::this_thread::sleep_for(200ms);
    long now = statusKiB(pid, "VmRSS:");
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

long idleMpvKiB() {
  std::vector<std::string> args = {"mpv",       "--idle=yes", "--no-terminal",    "--really-quiet",
                                   "--ao=null", "--no-video", "--force-window=no"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "mpv", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  long kib = settledKiB(pid);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return kib;
}

// A large library: 20,000 tracks of three minutes with two renditions each, 40,000 files. When
// cached, every file is a link to one three-minute tone, named as the manifest names it: the agent
// trusts its cache's names, as it does after a download.
json largeLibrary(Shop& shop, bool cached, json outputs) {
  const std::string tone = fakes::ToneWav(220, 180);
  const fs::path original = shop.dir / "tone.wav";
  std::ofstream(original, std::ios::binary) << tone;
  json music = json::array(), assets = json::array();
  uint64_t n = 0;
  for (int i = 0; i < 20000; ++i) {
    json it = item(i + 1, "", 180000);
    it["renditions"] = json::array();
    for (const char* profile : {"audio-128k", "audio-320k"}) {
      // Spread over the cache's directories as real digests are.
      const std::string sha = base::Sha256Hex(std::to_string(++n));
      it["renditions"].push_back({{"profile", profile}, {"asset", sha}, {"duration_ms", 180000}});
      assets.push_back({{"sha256", sha}, {"size", tone.size()}, {"mime", "audio/wav"}});
      if (cached) {
        (void)cache::MakeParents(shop.cache->Dir(), sha);
        std::error_code ec;
        fs::create_hard_link(original, shop.cache->Path(sha), ec);
      }
    }
    music.push_back(std::move(it));
  }
  json m = manifest(std::move(outputs), std::move(music));
  m["assets"] = std::move(assets);
  return m;
}

// Resident memory of the agent process with the large library synced, beside an idle mpv's, in
// three states: 0, nothing cached and no file served (the shop open, every output idle); 1, every
// file cached and the shop closed; 2, every file cached and three outputs playing.
void BM_ProcessMemory(benchmark::State& bs) {
  const int state = static_cast<int>(bs.range(0));
  for (auto _ : bs) {
    Shop shop("process-memory-bench");
    json outputs = json::array();
    for (int i = 1; i <= 3; ++i) outputs.push_back({{"id", "out" + std::to_string(i)}, {"kind", "audio"}});
    json m = largeLibrary(shop, state > 0, outputs);
    if (!shop.open(m, state == 1 ? "2026-03-10T09:00:00Z" : "2026-03-10T10:00:00Z")) {
      bs.SkipWithError("the agent did not start");
      break;
    }
    if (state == 2 && !shop.waitForMpvs(3)) {
      bs.SkipWithError("the agent did not start its three mpv processes");
      break;
    }
    // Past the sync, the first download pass and the rebuilds that follow it.
    std::this_thread::sleep_for(20s);
    const pid_t pid = shop.agent.pid();
    const long agent = settledKiB(pid), peak = statusKiB(pid, "VmHWM:"), mpv = idleMpvKiB();
    bs.counters["agent_rss_mb"] = double(agent) / 1024;
    bs.counters["agent_peak_mb"] = double(peak) / 1024;
    bs.counters["idle_mpv_rss_mb"] = double(mpv) / 1024;
    bs.counters["agent_per_idle_mpv"] = mpv > 0 ? double(agent) / double(mpv) : 0;
  }
}

// Whether the mpv on the socket has started playing a file.
bool sounding(const fs::path& sock) {
  json t = e2e::mpvGet(sock, "playback-time");
  return t.is_number() && t.get<double>() >= 0;
}

// Seconds from the start of mpv with a file to its first sound, mpv alone.
double mpvFirstSound(const fs::path& dir, const fs::path& file) {
  const fs::path sock = dir / "alone.sock";
  std::vector<std::string> args = {"mpv",        "--no-terminal", "--really-quiet",
                                   "--ao=null",  "--vo=null",     "--input-ipc-server=" + sock.string(),
                                   file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, "mpv", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  bool ok = e2e::waitFor([&] { return sounding(sock); }, 20s);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return ok ? s : 0;
}

// Seconds from the start of the agent to its first sound, the shop open, beside mpv's own start to
// playing a file: 0, a library of six tracks; 1, the large library with its 40,000 files cached.
// The agent starts as on a shop's PC in the morning: it synced and played before, and stopped.
void BM_ProcessFirstSound(benchmark::State& bs) {
  for (auto _ : bs) {
    Shop shop("process-sound-bench");
    json outputs = json::array({{{"id", "out1"}, {"kind", "audio"}}});
    json m;
    if (bs.range(0) == 0) {
      json music = json::array();
      for (int i = 0; i < 6; ++i) music.push_back(item(i + 1, shop.media(200 + 40 * i, 30), 30000));
      m = manifest(outputs, music);
    } else {
      m = largeLibrary(shop, true, outputs);
    }
    const fs::path sock = shop.dir / "mpv-out1.sock";
    if (!shop.open(m, "2026-03-10T10:00:00Z") || !e2e::waitFor([&] { return sounding(sock); }, 60s)) {
      bs.SkipWithError("the agent did not sound");
      break;
    }
    std::this_thread::sleep_for(3s);  // past its first download pass
    shop.agent.stop();
    const double alone = mpvFirstSound(shop.dir, shop.dir / "tone.wav");
    const auto t0 = std::chrono::steady_clock::now();
    if (!shop.agent.start(shop.dir, shop.server.URL(), "mpv", "--ao=null --vo=null") ||
        !e2e::waitFor([&] { return sounding(sock); }, 60s)) {
      bs.SkipWithError("the agent did not sound again");
      break;
    }
    const double agent = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    bs.counters["agent_s"] = agent;
    bs.counters["mpv_alone_s"] = alone;
    bs.counters["agent_per_mpv"] = alone > 0 ? agent / alone : 0;
  }
}

size_t filesIn(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && base::IsContentID(it->path().filename().string())) ++n;
  }
  return n;
}

// CPU seconds of `curl` fetching the same files from the same server in one process.
double curlCPU(const std::string& url, const std::vector<std::string>& shas) {
  std::vector<std::string> args = {"curl", "-s", "-H", std::string("Authorization: Bearer ") + kToken};
  for (const auto& sha : shas) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(url + "/agent/media/" + sha);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return 0;
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The initial fill: a paired agent with nothing cached syncs a 20,000-track library whose tracks
// share 200 small files, and downloads them from the fake server. Its CPU from its start until it
// is quiet after the last file was stored, beside curl's for the same files; the rebuilds it made;
// and how long after the first file was stored the first sound came.
void BM_ProcessInitialFill(benchmark::State& bs) {
  for (auto _ : bs) {
    Shop shop("process-fill-bench");
    std::vector<std::string> shas;
    for (int i = 0; i < 200; ++i) {
      std::string bytes = fakes::ToneWav(200 + i, 4);
      shas.push_back(base::Sha256Hex(bytes));
      shop.server.SetMedia(shas.back(), bytes);
    }
    json music = json::array(), assets = json::array();
    for (int i = 0; i < 20000; ++i) music.push_back(item(i + 1, shas[size_t(i) % shas.size()], 4000));
    for (const auto& sha : shas)
      assets.push_back({{"sha256", sha}, {"size", fakes::ToneWav(200, 4).size()}, {"mime", "audio/wav"}});
    json m = manifest(json::array({{{"id", "out1"}, {"kind", "audio"}}}), music);
    m["assets"] = assets;
    const fs::path sock = shop.dir / "mpv-out1.sock";
    if (!shop.open(m, "2026-03-10T10:00:00Z")) {
      bs.SkipWithError("the agent did not start");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> firstStored, firstSound;
    bool filled = e2e::waitFor(
        [&] {
          const auto now = std::chrono::steady_clock::now();
          if (!firstStored && filesIn(shop.dir / "cache") > 0) firstStored = now;
          if (firstStored && !firstSound && sounding(sock)) firstSound = now;
          return filesIn(shop.dir / "cache") == shas.size() && firstSound;
        },
        120s);
    const double fill = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(5s);  // the rebuild that takes in the last files, and quiet
    const double agent = cpuSeconds(shop.agent.pid());
    if (!filled) {
      bs.SkipWithError("the files were not all stored, or nothing sounded");
      break;
    }
    const double curl = curlCPU(shop.server.URL(), shas);
    bs.counters["agent_cpu_s"] = agent;
    bs.counters["curl_cpu_s"] = curl;
    bs.counters["agent_per_curl"] = curl > 0 ? agent / curl : 0;
    bs.counters["rebuilds"] = double(e2e::logLines(shop.dir, "timeline built").size());
    bs.counters["fill_s"] = fill;
    bs.counters["first_sound_after_first_file_s"] = std::chrono::duration<double>(*firstSound - *firstStored).count();
  }
}

}  // namespace

BENCHMARK(BM_ProcessInitialFill)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProcessFirstSound)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProcessMemory)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProcessCPUBesideMPV)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ProcessCPUInShortGaps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
