// The cost of the manifest: one full refresh (fetch, decode, store, emergency pool), a refresh
// the server answers 304, the decode beside a tokenizer pass that builds nothing, a rebuild from
// the shared decoded manifest, `plan` beside Python's json.load, and the agent's resident memory
// after a sync beside an idle mpv's. The manifest is a large library: 20,000 music items, 500
// slides, 300 campaigns and their 41,800 assets, about 15 MB of JSON, served by the fake
// management server on 127.0.0.1. Each comparison is measured side by side in the same run and
// reported as a ratio counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/link/manifest_store.h"
#include "agent/link/server_link.h"
#include "agent/playback/dayplan.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "platform/memory.h"
#include "playout/records_json.h"
#include "protocol/manifest.h"
#include "protocol/tree_decode.h"
#include "state/state.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string hex(uint64_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 63; i >= 0 && n; i--, n >>= 4) s[i] = d[n & 15];
  return s;
}

playout::Item makeItem(const std::string& id, const std::string& kind, uint64_t& asset, protocol::Manifest& m) {
  playout::Item it;
  it.ID = id;
  it.Title = "Title of " + id;
  it.Artist = "Artist " + std::to_string(asset % 997);
  it.Kind = playout::ItemKindOf(kind);
  it.Role = "music";
  it.DurationMS = 180000;
  it.Tags = {"morning", "calm"};
  it.Weight = 1 + static_cast<int64_t>(asset % 3);
  for (const char* profile : {"audio-128k", "audio-320k"}) {
    playout::Rendition r;
    r.Profile = kind == "audio" ? profile : (std::string("video-") + (asset % 2 ? "720p" : "1080p"));
    r.Asset = hex(++asset);
    r.DurationMS = 180000;
    it.Renditions.push_back(r);
    m.Assets.push_back(protocol::Asset{r.Asset, 5'000'000, kind == "audio" ? "audio/mpeg" : "video/mp4"});
  }
  return it;
}

std::string bigManifest() {
  protocol::Manifest m;
  m.PlayerID = base::UUID::NewV4();
  m.Timezone = "Europe/Kyiv";
  uint64_t asset = 0;
  for (int i = 0; i < 20000; i++) m.Music.push_back(makeItem("music-" + std::to_string(i), "audio", asset, m));
  for (int i = 0; i < 500; i++) m.Slides.push_back(makeItem("slide-" + std::to_string(i), "video", asset, m));
  for (int i = 0; i < 300; i++) {
    playout::Campaign c;
    c.ID = "campaign-" + std::to_string(i);
    c.Advertiser = "advertiser " + std::to_string(i % 40);
    c.Schedule.Type = "per_hour";
    c.Schedule.PerHour = 2;
    for (const char* target : {"audio", "display"}) {
      playout::Creative cr;
      cr.Target = playout::OutputKindOf(target);
      for (const char* lang : {"uk", "en"}) {
        auto v =
            makeItem(c.ID + "-" + target + "-" + lang, std::string(target) == "audio" ? "audio" : "video", asset, m);
        v.Lang = lang;
        cr.Variants.push_back(v);
      }
      c.Creatives.push_back(cr);
    }
    m.Campaigns.push_back(c);
  }
  return protocol::EncodeManifest(m);
}

// One conditional manifest fetch, as the manifest loop makes it.
base::Status refreshOnce(agent::Agent& a) {
  agent::LoopDeps deps(a);
  agent::ClockSync clock(deps);
  return agent::ManifestLoop(deps, clock).Refresh(base::Context::Background());
}

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

const std::string& manifestText() {
  static const std::string text = bigManifest();
  return text;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_RefreshManifest(benchmark::State& bs) {
  fs::path dir = fs::temp_directory_path() / ("manifest-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto store = std::move(*state::OpenState(dir.string()));
  fakes::FakeServer server;
  const std::string& body = manifestText();
  server.SetManifest(body, "\"big\"");
  client::Client cl(server.URL());
  auto a =
      agent::Agent::Create({.version = "bench", .state = store.get(), .client = &cl, .log = base::Logger::Discard()});
  (void)store->Set("device_token", "t");

  long before = peakRSSKiB();
  for (auto _ : bs) {
    bs.PauseTiming();
    (void)store->Set("manifest_etag", "");  // a full fetch every time
    bs.ResumeTiming();
    auto st = refreshOnce(*a);
    if (!st) {
      bs.SkipWithError(st.error().Text().c_str());
      break;
    }
  }
  bs.counters["manifest_mb"] = static_cast<double>(body.size()) / (1 << 20);
  bs.counters["peak_rss_mb"] = static_cast<double>(peakRSSKiB()) / 1024;
  bs.counters["peak_rss_growth_mb"] = static_cast<double>(peakRSSKiB() - before) / 1024;
  a.reset();
  (void)store->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_RefreshManifest)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- decode beside tokenize ----

// Builds nothing: the floor any decoder over this parser has.
struct NoSax {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(int64_t) { return true; }
  bool number_unsigned(uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Each pass times the three side by side on the same text: the tokenizer alone, the decoder, and
// the decode through a whole tree that the decoder replaced.
void BM_DecodeBesideTokenize(benchmark::State& bs) {
  const std::string& text = manifestText();
  double tokenize = 0, decode = 0, tree = 0;
  for (auto _ : bs) {
    auto t0 = Clock::now();
    NoSax sax;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) bs.SkipWithError("tokenize");
    auto t1 = Clock::now();
    auto m = protocol::DecodeManifest(text);
    auto t2 = Clock::now();
    if (!m) bs.SkipWithError(m.error().Text().c_str());
    m = protocol::Manifest();
    auto t3 = Clock::now();
    auto r = protocol::reference::TreeDecode(text);
    auto t4 = Clock::now();
    benchmark::DoNotOptimize(r);
    tokenize += seconds(t1 - t0);
    decode += seconds(t2 - t1);
    tree += seconds(t4 - t3);
  }
  double n = static_cast<double>(bs.iterations());
  bs.counters["tokenize_ms"] = 1000 * tokenize / n;
  bs.counters["decode_ms"] = 1000 * decode / n;
  bs.counters["tree_decode_ms"] = 1000 * tree / n;
  bs.counters["decode_per_tokenize"] = decode / tokenize;
  bs.counters["tree_per_tokenize"] = tree / tokenize;
}
BENCHMARK(BM_DecodeBesideTokenize)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- refresh answered 304 ----

void BM_RefreshNotModified(benchmark::State& bs) {
  fs::path dir = fs::temp_directory_path() / ("manifest-304-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto store = std::move(*state::OpenState(dir.string()));
  fakes::FakeServer server;
  server.SetManifest(manifestText(), "\"big\"");
  client::Client cl(server.URL());
  auto a =
      agent::Agent::Create({.version = "bench", .state = store.get(), .client = &cl, .log = base::Logger::Discard()});
  (void)store->Set("device_token", "t");
  if (auto st = refreshOnce(*a); !st) bs.SkipWithError("first refresh");
  auto held = a->Manifests().Current();
  uint64_t before = a->Manifests().Decodes();
  for (auto _ : bs) {
    if (auto st = refreshOnce(*a); !st) bs.SkipWithError("refresh");
  }
  bs.counters["decodes_per_304"] =
      static_cast<double>(a->Manifests().Decodes() - before) / static_cast<double>(bs.iterations());
  bs.counters["same_manifest"] = a->Manifests().Current().manifest == held.manifest ? 1 : 0;
  a.reset();
  (void)store->Close();
  fs::remove_all(dir);
}
BENCHMARK(BM_RefreshNotModified)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- a rebuild from the shared manifest ----

// What every rebuild costs once the manifest is decoded: the engine's input and the two-day
// build. During the first fill of the cache each stored file asks for one; asks that come during
// a rebuild count as one, so rebuilds follow each other at most at 1/this rate.
void BM_RebuildFromSharedManifest(benchmark::State& bs) {
  auto m = protocol::DecodeManifest(manifestText());
  if (!m) return bs.SkipWithError(m.error().Text().c_str());
  const base::Time now = *base::ParseRFC3339("2024-06-10T12:00:00+03:00");
  for (auto _ : bs) {
    auto in = agent::PlanInput(*m, now, {}, std::nullopt);
    auto tl = agent::BuildTwoDays(in, now);
    benchmark::DoNotOptimize(tl);
  }
}
BENCHMARK(BM_RebuildFromSharedManifest)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- plan beside Python ----

struct Child {
  int status = -1;
  double cpu = 0;  // user + system seconds
  double wall = 0;
  std::string out;
};

Child spawn(std::vector<std::string> args, const fs::path& outFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  auto t0 = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return c;
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  c.wall = seconds(Clock::now() - t0);
  c.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream f(outFile);
  std::stringstream ss;
  ss << f.rdbuf();
  c.out = ss.str();
  return c;
}

// The CPU time of the whole `plan` command (read, decode, build, print) beside the CPU time
// Python's json.load takes to read the same file (timed inside Python, so without the
// interpreter's start). CPU against CPU: a wall time would count the waits of a busy machine.
void BM_PlanBesidePythonLoad(benchmark::State& bs) {
  fs::path dir = fs::temp_directory_path() / ("manifest-plan-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "manifest.json";
  std::ofstream(file, std::ios::binary) << manifestText();
  const char* py =
      "import json,sys,time\nt=time.process_time()\nwith open(sys.argv[1]) as f: json.load(f)\n"
      "print(time.process_time()-t)";
  double plan = 0, load = 0;
  for (auto _ : bs) {
    auto p = spawn({MIRVANE_AGENT_EXE, "plan", file.string(), "2024-06-10T12:00:00+03:00"}, dir / "plan.out");
    auto l = spawn({"python3", "-c", py, file.string()}, dir / "python.out");
    if (p.status != 0 || l.status != 0) {
      bs.SkipWithError("plan or python3 failed");
      break;
    }
    plan += p.cpu;
    load += std::stod(l.out);
  }
  double n = static_cast<double>(bs.iterations());
  bs.counters["plan_cpu_s"] = plan / n;
  bs.counters["python_load_cpu_s"] = load / n;
  bs.counters["plan_per_python_load"] = plan / load;
  fs::remove_all(dir);
}
BENCHMARK(BM_PlanBesidePythonLoad)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- resident memory beside an idle mpv ----

long residentKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The resident size once it stops changing (mpv settles within a second or two of its start).
long settledKiB(pid_t pid) {
  long last = -1;
  for (int same = 0, i = 0; same < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long now = residentKiB(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Bytes the allocator has handed out and not had back.
size_t heapInUse() { return mallinfo2().uordblks; }

// In a fresh process (this program started again with --agent-resident URL DIR): a paired agent
// syncs the manifest once, holds the shared decoded manifest as a broadcaster would, and idles.
int agentResident(const std::string& url, const std::string& dir) {
  auto store = state::OpenState(dir);
  if (!store) return 1;
  (void)(*store)->Set("device_token", "t");
  client::Client cl(url);
  auto a =
      agent::Agent::Create({.version = "bench", .state = store->get(), .client = &cl, .log = base::Logger::Discard()});
  if (auto st = refreshOnce(*a); !st) return 1;
  auto held = a->Manifests().Current();
  if (!held.manifest) return 1;
  std::printf("%ld %zu\n", settledKiB(getpid()), heapInUse());
  // The same process without the decoded manifest: what the manifest itself holds.
  held = {};
  a->Manifests().Forget();
  platform::ReleaseFreeMemory();
  std::printf("%ld %zu\n", settledKiB(getpid()), heapInUse());
  return 0;
}

void BM_ResidentBesideIdleMpv(benchmark::State& bs) {
  fs::path dir = fs::temp_directory_path() / ("manifest-rss-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fakes::FakeServer server;
  server.SetManifest(manifestText(), "\"big\"");
  double agentKiB = 0, bareKiB = 0, mpvKiB = 0, manifestHeap = 0;
  for (auto _ : bs) {
    fs::remove_all(dir / "state");
    auto c = spawn({"/proc/self/exe", "--agent-resident", server.URL(), (dir / "state").string()}, dir / "agent.out");
    if (c.status != 0) {
      bs.SkipWithError("agent sync failed");
      break;
    }
    std::istringstream out(c.out);
    double holding = 0, without = 0, heapHolding = 0, heapWithout = 0;
    out >> holding >> heapHolding >> without >> heapWithout;
    agentKiB += holding;
    bareKiB += without;
    manifestHeap += heapHolding - heapWithout;
    std::vector<std::string> args = {"mpv",       "--idle=yes", "--no-terminal",    "--really-quiet",
                                     "--ao=null", "--no-video", "--force-window=no"};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "mpv", nullptr, nullptr, argv.data(), environ) != 0) {
      bs.SkipWithError("mpv did not start");
      break;
    }
    mpvKiB += static_cast<double>(settledKiB(pid));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  double n = static_cast<double>(bs.iterations());
  bs.counters["agent_rss_mb"] = agentKiB / n / 1024;
  bs.counters["agent_rss_without_manifest_mb"] = bareKiB / n / 1024;
  bs.counters["idle_mpv_rss_mb"] = mpvKiB / n / 1024;
  bs.counters["manifest_heap_mb"] = manifestHeap / n / (1 << 20);
  bs.counters["agent_per_idle_mpv"] = agentKiB / mpvKiB;
  fs::remove_all(dir);
}
BENCHMARK(BM_ResidentBesideIdleMpv)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--agent-resident") return agentResident(argv[2], argv[3]);
  // The library the benchmarks work on, for looking at it or timing other tools on it.
  if (argc == 3 && std::string_view(argv[1]) == "--write-manifest") {
    return (std::ofstream(argv[2], std::ios::binary) << manifestText()) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
