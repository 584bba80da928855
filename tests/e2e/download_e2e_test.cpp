// A paired agent with an empty cache fills it by itself: urgent files at once and in plan order,
// the rest when the download window opens, a failed file again on the next pass from where its
// partial download stopped. The agent's clock is moved through the server's time answer so that
// the window opens a few seconds after the agent starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "fakes/fake_server.h"
#include "paired_agent.h"
#include "support/helpers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

struct File {
  std::string sha;
  std::string bytes;
  int prio;
};

class DownloadE2E : public e2e::PairedAgentE2E {
 protected:
  std::vector<File> files;  // in the manifest's asset order

  // A new served file of priority prio; n makes its bytes unique.
  json add(int prio, int n, size_t size = 3000) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + static_cast<size_t>(n) * 7) >> 2);
    bytes.replace(0, 8, "file" + std::to_string(1000 + n));
    std::string sha = base::Sha256Hex(bytes);
    server.SetMedia(sha, bytes);
    files.push_back({sha, bytes, prio});
    return {{"id", e2e::uuid(n)},
            {"title", "file " + std::to_string(n)},
            {"kind", "audio"},
            {"duration_ms", 3000},
            {"renditions", {{{"profile", "audio-wav"}, {"asset", sha}, {"duration_ms", 3000}}}}};
  }

  std::vector<fakes::RecordedRequest> mediaRequests() { return server.Requests("GET", "/agent/media/"); }
  // The order of the first request of each served file.
  std::vector<std::string> fetchOrder() {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& r : mediaRequests()) {
      std::string sha = r.path.substr(std::string("/agent/media/").size());
      if (seen.insert(sha).second) out.push_back(sha);
    }
    return out;
  }
};

TEST_F(DownloadE2E, UrgentFilesFirstTheRestWhenTheWindowOpensAFailedOneResumed) {
  // Agent time at the start is 01:59:52; the window opens at 02:00, the shop stays closed.
  const base::Time agentStart = *base::ParseRFC3339("2026-03-10T01:59:52Z");
  const base::Time opens = *base::ParseRFC3339("2026-03-10T02:00:00Z");
  json emergency = json::array(), music = json::array(), slides = json::array(), soon = json::array(),
       later = json::array();
  int n = 0;
  for (int i = 0; i < 3; ++i) emergency.push_back(add(0, ++n));
  for (int i = 0; i < 3; ++i) soon.push_back(add(1, ++n));
  for (int i = 0; i < 10; ++i) music.push_back(add(2, ++n));  // too few playable: all urgent
  for (int i = 0; i < 3; ++i) later.push_back(add(3, ++n));
  // Five slides are already in the cache, so the others wait for the window.
  for (int i = 0; i < 13; ++i) {
    json s = add(4, ++n);
    s["kind"] = "image";
    slides.push_back(s);
    if (i < 5) {
      const File& f = files.back();
      ASSERT_TRUE(cache::MakeParents(cache->Dir(), f.sha));
      std::ofstream(cache->Path(f.sha), std::ios::binary) << f.bytes;
      files.pop_back();
    }
  }
  for (int i = 0; i < 8; ++i) add(5, ++n);  // listed, named by no item
  json listed = json::array();
  for (const auto& s : slides)
    listed.push_back({{"sha256", s["renditions"][0]["asset"]}, {"size", 3000}, {"mime", "image/png"}});
  for (const auto& f : files) {
    if (f.prio != 4) listed.push_back({{"sha256", f.sha}, {"size", f.bytes.size()}, {"mime", "audio/wav"}});
  }
  auto campaign = [](const std::string& id, const json& variants, const char* starts) {
    json camp = {{"id", id},
                 {"advertiser", "Corner Bakery"},
                 {"schedule", {{"type", "fixed"}, {"times", {"12:00"}}}},
                 {"creatives", {{{"target", "audio"}, {"variants", variants}}}}};
    if (starts) camp["starts"] = starts;
    return camp;
  };
  json manifest = {
      {"player_id", e2e::kPlayer},
      {"timezone", "UTC"},
      {"settings",
       {{"hours.open", "08:00"},
        {"hours.close", "20:00"},
        {"network.download_window_start", "02:00"},
        {"network.download_window_end", "06:00"}}},
      {"outputs", {{{"id", "audio-main"}, {"kind", "audio"}}}},
      {"music", music},
      {"slides", slides},
      {"campaigns", {campaign(e2e::uuid(901), soon, nullptr), campaign(e2e::uuid(902), later, "2026-03-12T08:00:00Z")}},
      {"emergency", emergency},
      {"assets", listed}};

  // One urgent file fails half-way, another answers 500: both wait for the next pass.
  const File& cut = files[4];
  const File& refused = files[7];
  auto half = fakes::Reply::Bytes(cut.bytes);
  half.cutAfter = cut.bytes.size() / 2;
  server.Queue("GET", "/agent/media/" + cut.sha, {half});
  fakes::Reply failure;
  failure.status = 500;
  failure.body = "{}";
  server.Queue("GET", "/agent/media/" + refused.sha, {failure});

  serve(manifest, agentStart);
  const auto steadyOpens = std::chrono::steady_clock::now() + (opens - agentStart);
  startAgent();

  auto present = [&] {
    for (const auto& f : files) {
      if (!fs::exists(cache->Path(f.sha))) return false;
    }
    return true;
  };
  ASSERT_TRUE(testutil::eventually(present, 60s)) << "files still missing; fetched " << fetchOrder().size();

  // Every file once in plan order: priority first, list order among equals.
  std::vector<std::string> want;
  for (int p = 0; p <= 5; ++p) {
    for (const auto& f : files) {
      if (f.prio == p) want.push_back(f.sha);
    }
  }
  EXPECT_EQ(fetchOrder(), want);

  // Nothing but urgent files before the window opened; the deferred ones after it.
  std::map<std::string, int> prio;
  for (const auto& f : files) prio[f.sha] = f.prio;
  for (const auto& r : mediaRequests()) {
    std::string sha = r.path.substr(std::string("/agent/media/").size());
    if (prio[sha] >= 3) {
      EXPECT_GE(r.at, steadyOpens - 500ms) << "priority " << prio[sha] << " fetched early";
    }
  }

  // The two failures were tried again, the half-fetched one from where it stopped.
  auto cutTries = server.Requests("GET", "/agent/media/" + cut.sha);
  ASSERT_EQ(cutTries.size(), 2u);
  EXPECT_EQ(cutTries[1].Header("range"), "bytes=" + std::to_string(cut.bytes.size() / 2) + "-");
  EXPECT_EQ(server.Count("GET", "/agent/media/" + refused.sha), 2u);
  EXPECT_GE(cutTries[1].at, steadyOpens - 500ms) << "the retry waits for the next pass";
  EXPECT_EQ(logLines("download").size(), 2u);
  for (const auto& f : files) {
    std::ifstream in(cache->Path(f.sha), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, f.bytes) << f.sha;
  }

  // The timeline is rebuilt after the last file arrived (the request's time read on the log's
  // clock).
  const auto lastAsked = base::Now().Sys() - (std::chrono::steady_clock::now() - mediaRequests().back().at);
  EXPECT_TRUE(testutil::eventually([&] {
    for (const auto& l : logLines("timeline built")) {
      auto t = base::ParseRFC3339(l.value("time", ""));
      if (t && t->Sys() >= lastAsked) return true;
    }
    return false;
  }));
  stopAgent();
  EXPECT_EQ(proc.WaitExit(0ms), 0);
}

// A restart plans from the index the cache saved at the stop; the walk after the first plan finds
// what changed meanwhile, and the missing file is fetched again.
TEST_F(DownloadE2E, AFileDeletedWhileStoppedIsFoundByTheWalkAndFetchedAgain) {
  json music = json::array(), listed = json::array();
  for (int i = 1; i <= 3; ++i) {
    json it = add(2, i);
    it["duration_ms"] = 30000;
    it["renditions"][0]["duration_ms"] = 30000;
    music.push_back(it);
    const File& f = files.back();
    ASSERT_TRUE(cache::MakeParents(cache->Dir(), f.sha));
    std::ofstream(cache->Path(f.sha), std::ios::binary) << f.bytes;
    listed.push_back({{"sha256", f.sha}, {"size", f.bytes.size()}, {"mime", "audio/wav"}});
  }
  json manifest = {{"player_id", e2e::kPlayer},
                   {"timezone", "UTC"},
                   {"settings", {{"hours.open", "10:00"}, {"hours.close", "12:00"}}},
                   {"outputs", {{{"id", "audio-main"}, {"kind", "audio"}}}},
                   {"music", music},
                   {"assets", listed}};
  serve(manifest, e2e::T("2026-03-10T10:30:00Z"));
  startAgent();
  const fs::path index = dir / "cache" / "index";
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(index) && !logLines("timeline built").empty(); }));
  stopAgent();
  ASSERT_EQ(proc.WaitExit(0ms), 0);
  EXPECT_TRUE(mediaRequests().empty());

  const File gone = files[1];
  fs::remove(cache->Path(gone.sha));
  startAgent();
  ASSERT_TRUE(testutil::eventually([&] { return server.Count("GET", "/agent/media/" + gone.sha) > 0; }));
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(cache->Path(gone.sha)); }));
  EXPECT_EQ(logLines("cache index corrected by a scan").size(), 1u);
  EXPECT_EQ(mediaRequests().size(), 1u);
  stopAgent();
  EXPECT_EQ(proc.WaitExit(0ms), 0);
}

}  // namespace
