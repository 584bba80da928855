// One full manifest refresh (fetch, decode, store, emergency pool) of a large library: 20,000
// music items, 500 slides, 300 campaigns and their assets, about 15 MB of JSON, served by the
// fake management server on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/server_link.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace {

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
  it.Kind = kind;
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
      cr.Target = target;
      for (const char* lang : {"uk", "en"}) {
        auto v = makeItem(c.ID + "-" + target + "-" + lang, std::string(target) == "audio" ? "audio" : "video", asset, m);
        v.Lang = lang;
        cr.Variants.push_back(v);
      }
      c.Creatives.push_back(cr);
    }
    m.Campaigns.push_back(c);
  }
  return protocol::EncodeManifest(m);
}

long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_RefreshManifest(benchmark::State& bs) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("manifest-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto store = std::move(*state::OpenState(dir.string()));
  fakes::FakeServer server;
  std::string body = bigManifest();
  server.SetManifest(body, "\"big\"");
  client::Client cl(server.URL());
  auto a = agent::Agent::New("bench", store.get(), &cl, base::Logger::Discard());
  (void)store->Set("device_token", "t");

  long before = peakRSSKiB();
  for (auto _ : bs) {
    bs.PauseTiming();
    (void)store->Set("manifest_etag", "");  // a full fetch every time
    bs.ResumeTiming();
    auto st = agent::refreshManifest(*a, base::Context::Background());
    if (!st) {
      bs.SkipWithError(st.error().text().c_str());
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

}  // namespace
BENCHMARK_MAIN();
