// The download loop's costs: the plan of a 20 000-item manifest with half its files cached, one
// whole pass over a fully cached one (references, the plan and the counters; once more with the daily
// sweep) with the process's memory beside it, and the rate of a transfer limited to 800 kbps.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/agent.h"
#include "agent/downloads/download_loop.h"
#include "agent/downloads/download_plan.h"
#include "base/crypto.h"
#include "cache/cache.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "protocol/manifest.h"
#include "state/state.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
constexpr int kItems = 20'000;

// The digest of a label, not of any file's content, so the manifest, the cached set and the
// cache's file names agree on an item by its index alone.
std::string sha(int i) { return base::Sha256Hex("file-" + std::to_string(i)); }

// Each item has one rendition and an asset of its own, with a stated size of 1. Every tenth item
// goes to the slides, which gives 2,000 slides and 18,000 music items.
protocol::Manifest manifest() {
  protocol::Manifest m;
  m.Timezone = "UTC";
  for (int i = 0; i < kItems; ++i) {
    playout::Item it;
    it.ID = "item-" + std::to_string(i);
    it.Kind = playout::ItemKind::Audio;
    playout::Rendition r;
    r.Asset = sha(i);
    r.DurationMS = 1000;
    it.Renditions = {r};
    (i % 10 == 0 ? m.Slides : m.Music).push_back(it);
    m.Assets.push_back(protocol::Asset{sha(i), 1, "audio/wav"});
  }
  return m;
}

// The key must include the colon. stol skips the blanks after it and stops at the unit; a key that
// is not found gives 0.
long rssKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

void BM_Plan(benchmark::State& bs) {
  auto m = manifest();
  std::unordered_set<std::string> cached;
  // The even indexes are cached, 10,000 in all. Slides sit at multiples of 10, so all of them are
  // cached and the files still missing are all music.
  for (int i = 0; i < kItems; i += 2) cached.insert(sha(i));
  base::Time now = base::Now();
  size_t n = 0;
  for (auto _ : bs) n = agent::plan(now, m, cached).size();
  bs.counters["planned"] = static_cast<double>(n);
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond);

// With sweep, every pass measured also runs the daily sweep, which walks the cache's directories.
void cachedPass(benchmark::State& bs, bool sweep) {
  testutil::TempDir tmp("download-bench");
  auto st = std::move(*state::OpenState(tmp.path()));
  auto c = std::move(*cache::Cache::Open(tmp / "cache"));
  for (int i = 0; i < kItems; ++i) {
    std::string s = sha(i);
    (void)cache::MakeParents(c->Dir(), s);
    // One byte, the size the manifest states. The temporary stream closes at the end of the
    // statement, so each file is complete before Rescan runs.
    std::ofstream(c->Path(s)) << "x";
  }
  (void)c->Rescan();
  client::Client cl("http://127.0.0.1:1");
  auto a = agent::Agent::Create({.version = "bench", .state = st.get(), .client = &cl});
  // Set before the loop is built, because that dereferences a->Cache().
  a->Given().cache = c.get();
  (void)st->Set("device_token", "t");
  (void)st->Set("manifest", protocol::EncodeManifest(manifest()));
  agent::DownloadLoop loop(agent::LoopDeps(*a), *a->Cache());
  (void)loop.Pass({});  // decodes the stored manifest once, as a running agent has
  const long idle = rssKiB("VmRSS:");
  const long peakBefore = rssKiB("VmHWM:");
  for (auto _ : bs) {
    if (sweep) {
      bs.PauseTiming();
      (void)st->Delete("gc_at");
      bs.ResumeTiming();
    }
    auto next = loop.Pass({});
    benchmark::DoNotOptimize(next);
  }
  bs.counters["idle_rss_mb"] = static_cast<double>(idle) / 1024;
  bs.counters["peak_rss_mb"] = static_cast<double>(rssKiB("VmHWM:")) / 1024;
  // VmHWM keeps the highest value reached, setup included, so only a rise above the earlier peak
  // counts. With 60 MiB idle, 90 before and 95 after, the growth is 5; passes that stay under 90
  // show 0.
  bs.counters["peak_growth_mb"] = static_cast<double>(rssKiB("VmHWM:") - std::max(idle, peakBefore)) / 1024;
  bs.counters["done"] = a->Status().Snapshot()["downloads"]["done"].get<double>();
  (void)st->Close();
}
void BM_CachedPass(benchmark::State& bs) { cachedPass(bs, false); }
// With a fixed count the library need not rerun the function to find one, which would write the
// 20,000 files again each time.
BENCHMARK(BM_CachedPass)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_CachedPassWithDailySweep(benchmark::State& bs) { cachedPass(bs, true); }
BENCHMARK(BM_CachedPassWithDailySweep)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ThrottledTransfer(benchmark::State& bs) {
  testutil::TempDir tmp("throttle-bench");
  fakes::FakeServer server;
  std::string bytes(1'000'000, '\0');
  // Multiplication binds before the shift, and the cast keeps the low byte: index 1 gives 7919 >>
  // 3 = 989, stored as 0xDD.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 >> 3);
  const std::string id = base::Sha256Hex(bytes);
  server.SetMedia(id, bytes);
  client::Client cl(server.URL());
  auto c = std::move(*cache::Cache::Open(tmp / "cache"));
  double rate = 0;
  for (auto _ : bs) {
    auto start = std::chrono::steady_clock::now();
    auto st = c->Fetch({}, cl, "", id, static_cast<int64_t>(bytes.size()), 800);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!st) bs.SkipWithError(st.error().Text().c_str());
    rate = static_cast<double>(bytes.size()) / took.count();
    bs.PauseTiming();
    (void)c->Remove(id);
    bs.ResumeTiming();
  }
  bs.counters["bytes_per_s"] = rate;
  // 800 kbps is 100,000 bytes per second, so the transfer should last about 10 seconds. A rate of
  // 98,000 reads as -2.
  bs.counters["off_by_pct"] = (rate / 100'000 - 1) * 100;
}
BENCHMARK(BM_ThrottledTransfer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
