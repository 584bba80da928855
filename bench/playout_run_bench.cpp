// The agent while it plays: CPU time of the agent process beside the CPU time of the mpv
// processes it drives (four sound outputs, 60 s, null audio), and its resident memory with a
// 20,000-item manifest beside one idle mpv's, the agent running in a process of its own. Both are
// measured from /proc in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/playback/broadcaster.h"
#include "base/crypto.h"
#include "base/log.h"
#include "cache/cache.h"
#include "fakes/tone.h"
#include "state/state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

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

double selfCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// A size in KiB of the process's status ("VmRSS:", "RssFile:"); 0 when it cannot be read.
long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(f, l);) {
    if (l.rfind(key, 0) == 0) return std::stol(l.substr(key.size()));
  }
  return 0;
}

// Resident set size in KiB.
long rssKiB(pid_t pid) { return statusKiB(pid, "VmRSS:"); }

// Runs this program again with args and returns what it printed.
std::string runSelf(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"/proc/self/exe"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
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

struct Rig {
  fs::path dir;
  std::unique_ptr<state::State> store;
  std::unique_ptr<cache::Cache> cache;
  std::unique_ptr<agent::Agent> a;
  base::Context ctx = base::Context::Background().WithCancel();
  std::jthread runner;
  bool keep = false;  // leave dir for another process

  explicit Rig(const std::string& name) {
    dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    store = std::move(*state::OpenState(dir.string()));
    cache = std::move(*cache::Cache::Open((dir / "cache").string()));
    a = agent::Agent::Create({.version = "bench", .state = store.get()});
    a->Given().cache = cache.get();
    a->Given().mpvArgs = {"--ao=null", "--vo=null"};
    // The shop opens at 10:00 on the agent's clock, which reads 10:00:00 now.
    a->ServerTime().SetOffset(agent::Clock{*base::ParseRFC3339("2026-03-10T10:00:00Z") - base::Now(), {}});
  }
  ~Rig() {
    ctx.Cancel();
    if (runner.joinable()) runner.join();
    a.reset();
    (void)store->Close();
    if (!keep) fs::remove_all(dir);
  }
  std::string media(double hz, double seconds) {
    std::string bytes = fakes::ToneWav(hz, seconds);
    std::string sha = base::Sha256Hex(bytes);
    (void)cache::MakeParents(cache->Dir(), sha);
    std::ofstream(cache->Path(sha), std::ios::binary) << bytes;
    return sha;
  }
  void run(const json& manifest) {
    (void)cache->Rescan();
    (void)store->Set("manifest", manifest.dump());
    runner = std::jthread([this] { (void)a->Outputs().Run(ctx); });
  }
};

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

json manifest(json outputs, json music) {
  return {{"player_id", "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f"},
          {"timezone", "UTC"},
          {"settings",
           {{"hours.open", "10:00"},
            {"hours.close", "12:00"},
            {"rotation.track_repeat_hours", 0},
            {"rotation.artist_repeat_minutes", 0}}},
          {"outputs", outputs},
          {"music", music}};
}

void BM_AgentCPUBesideMPV(benchmark::State& bs) {
  double agentCPU = 0, mpvCPU = 0;
  for (auto _ : bs) {
    Rig rig("playout-cpu-bench");
    json music = json::array();
    for (int i = 0; i < 6; ++i) music.push_back(item(i + 1, rig.media(200 + 40 * i, 12), 12000));
    json outputs = json::array();
    for (int i = 1; i <= 4; ++i) outputs.push_back({{"id", "out" + std::to_string(i)}, {"kind", "audio"}});
    rig.run(manifest(outputs, music));
    // Let the four mpv processes start before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto mpvs = mpvsIn(rig.dir);
    double mpv0 = 0;
    for (pid_t p : mpvs) mpv0 += cpuSeconds(p);
    double self0 = selfCPU();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    agentCPU = selfCPU() - self0;
    double mpv1 = 0;
    for (pid_t p : mpvsIn(rig.dir)) mpv1 += cpuSeconds(p);
    mpvCPU = mpv1 - mpv0;
    bs.counters["mpv_processes"] = double(mpvs.size());
  }
  bs.counters["agent_cpu_s"] = agentCPU;
  bs.counters["mpv_cpu_s"] = mpvCPU;
  bs.counters["agent_share_of_mpv"] = mpvCPU > 0 ? agentCPU / mpvCPU : 0;
}

// The same four outputs with 2-second tracks and, every minute, an ad block whose two language
// versions are 800 ms apart: the short gaps between plays. Beside the CPU share it counts the log
// lines the agent writes, per hour of play.
void BM_AgentCPUInShortGaps(benchmark::State& bs) {
  double agentCPU = 0, mpvCPU = 0, linesPerHour = 0;
  for (auto _ : bs) {
    Rig rig("playout-gaps-bench");
    auto lines = std::make_shared<std::atomic<long>>(0);
    rig.a->Given().log =
        std::make_shared<base::Logger>("bench", std::vector<base::LogWriter>{[lines](std::string_view) {
                                         ++*lines;
                                         return true;
                                       }});
    json music = json::array();
    for (int i = 0; i < 6; ++i) music.push_back(item(i + 1, rig.media(200 + 40 * i, 2), 2000));
    json outputs = json::array();
    for (int i = 1; i <= 4; ++i) outputs.push_back({{"id", "out" + std::to_string(i)}, {"kind", "audio"}});
    json m = manifest(outputs, music);
    m["settings"]["language.primary"] = "uk";
    m["settings"]["language.extra"] = json::array({"ru"});
    m["settings"]["language.mode"] = "sequence";
    m["settings"]["language.pause_between_ms"] = 800;
    json uk = item(101, rig.media(700, 2), 2000);
    uk["lang"] = "uk";
    json ru = item(102, rig.media(800, 2), 2000);
    ru["lang"] = "ru";
    json times = json::array();
    for (int minute = 0; minute < 5; ++minute) times.push_back("10:0" + std::to_string(minute));
    m["campaigns"] = json::array({{{"id", "6f1c1b8e-4a5e-4c55-9f57-000000000101"},
                                   {"advertiser", "Bakery"},
                                   {"schedule", {{"type", "fixed"}, {"times", times}, {"hard", true}}},
                                   {"creatives", {{{"target", "audio"}, {"variants", {uk, ru}}}}}}});
    rig.run(m);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double mpv0 = 0;
    for (pid_t p : mpvsIn(rig.dir)) mpv0 += cpuSeconds(p);
    double self0 = selfCPU();
    long lines0 = lines->load();
    const auto period = std::chrono::seconds(120);
    std::this_thread::sleep_for(period);
    agentCPU = selfCPU() - self0;
    double mpv1 = 0;
    for (pid_t p : mpvsIn(rig.dir)) mpv1 += cpuSeconds(p);
    mpvCPU = mpv1 - mpv0;
    linesPerHour = double(lines->load() - lines0) * 3600.0 / double(period.count());
  }
  bs.counters["agent_cpu_s"] = agentCPU;
  bs.counters["mpv_cpu_s"] = mpvCPU;
  bs.counters["agent_share_of_mpv"] = mpvCPU > 0 ? agentCPU / mpvCPU : 0;
  bs.counters["log_lines_per_hour"] = linesPerHour;
}

// Resident memory of a fresh process (this program started again with --agent-rss DIR) in which
// the agent plays the manifest prepared in DIR, so that neither the benchmark's own work nor the
// building of the manifest counts. It prints its resident size, and the part of it that is files
// (code of the program and its libraries), once playing has settled.
int agentRSS(const std::string& dir) {
  auto store = state::OpenState(dir);
  if (!store) return 1;
  auto cache = cache::Cache::Open(dir + "/cache");
  if (!cache) return 1;
  auto a = agent::Agent::Create({.version = "bench", .state = store->get()});
  a->Given().cache = cache->get();
  a->Given().mpvArgs = {"--ao=null", "--vo=null"};
  a->ServerTime().SetOffset(agent::Clock{*base::ParseRFC3339("2026-03-10T10:00:00Z") - base::Now(), {}});
  base::Context ctx = base::Context::Background().WithCancel();
  std::jthread runner([&] { (void)a->Outputs().Run(ctx); });
  std::this_thread::sleep_for(std::chrono::seconds(8));
  std::printf("%ld %ld\n", rssKiB(getpid()), statusKiB(getpid(), "RssFile:"));
  std::fflush(stdout);
  ctx.Cancel();
  runner.join();
  a.reset();
  (void)(*store)->Close();
  return 0;
}

void BM_AgentRSSBesideIdleMPV(benchmark::State& bs) {
  long agentKiB = 0, fileKiB = 0, mpvKiB = 0;
  for (auto _ : bs) {
    fs::path dir = fs::temp_directory_path() / ("playout-rss-bench-" + std::to_string(getpid()));
    {
      Rig rig("playout-rss-bench");
      std::vector<std::string> shas;
      for (int i = 0; i < 8; ++i) shas.push_back(rig.media(200 + 30 * i, 10));
      json music = json::array();
      for (int i = 0; i < 20000; ++i) music.push_back(item(i + 1, shas[i % shas.size()], 10000));
      (void)rig.store->Set("manifest",
                           manifest(json::array({{{"id", "audio-main"}, {"kind", "audio"}}}), music).dump());
      (void)rig.store->Close();
      rig.keep = true;
    }
    std::string out = runSelf({"--agent-rss", dir.string()});
    fs::remove_all(dir);
    if (std::sscanf(out.c_str(), "%ld %ld", &agentKiB, &fileKiB) != 2) {
      bs.SkipWithError("agent did not run");
      break;
    }

    std::vector<std::string> args = {"mpv", "--idle=yes", "--no-terminal", "--ao=null", "--vo=null", "--no-video"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t idle = -1;
    if (posix_spawnp(&idle, "mpv", nullptr, nullptr, argv.data(), environ) == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      mpvKiB = rssKiB(idle);
      kill(idle, SIGKILL);
      waitpid(idle, nullptr, 0);
    }
  }
  bs.counters["agent_rss_kib"] = double(agentKiB);
  bs.counters["agent_rss_files_kib"] = double(fileKiB);
  bs.counters["idle_mpv_rss_kib"] = double(mpvKiB);
  bs.counters["agent_share_of_mpv"] = mpvKiB > 0 ? double(agentKiB) / double(mpvKiB) : 0;
}

}  // namespace

BENCHMARK(BM_AgentCPUBesideMPV)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentCPUInShortGaps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AgentRSSBesideIdleMPV)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--agent-rss") return agentRSS(argv[2]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
