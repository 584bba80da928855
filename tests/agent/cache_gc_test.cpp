/*
 * Checks which cache files the collector removes and which it must keep, using a real cache and
 * state store in a temporary directory. Files are written with a chosen age of their last
 * reference, then AutoGC, MakeRoom or GC is called and the cache, the state and the log are
 * compared with what should be left. A file is protected by being listed in the manifest or in the
 * emergency pool kept in the state. Time for references and sweeps comes from the member now,
 * which a test moves by hand.
 */
#include "agent/downloads/cache_gc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/store.h"
#include "cache/cache.h"
#include "download_fixture.h"
#include "state/state.h"
#include "support/helpers.h"

namespace {

using namespace download_test;
using namespace std::chrono;
namespace fs = std::filesystem;

constexpr auto kDay = hours(24);

// The order of the members matters: gc refers to the cache, the state and the log lines, so it is
// declared after them and destroyed before them, while the directory goes last.
class GCTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"gc"};
  std::unique_ptr<state::State> st;
  std::unique_ptr<cache::Cache> c;
  base::Time now = *base::ParseRFC3339("2024-06-10T12:00:00Z");
  std::mutex logMu;
  std::vector<std::string> lines;
  std::unique_ptr<agent::CacheGC> gc;
  protocol::Manifest m;

  void SetUp() override {
    st = std::move(*state::OpenState(tmp.path()));
    c = std::move(*cache::Cache::Open(tmp / "cache"));
    auto log = std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[this](std::string_view l) {
                                                std::lock_guard lk(logMu);
                                                lines.emplace_back(l);
                                                return true;
                                              }});
    // The collector reads the clock through this lambda, so assigning to now is enough to move its
    // time.
    gc = std::make_unique<agent::CacheGC>(*c, *st, log, agent::GCPeriods{}, base::Clocks{.pc = [this] { return now; }});
  }
  void TearDown() override { (void)st->Close(); }

  // A file in the cache, referenced age ago (never, when age is negative).
  std::string put(const std::string& name, size_t size, base::Duration age) {
    // The bytes go straight to their place on the disk, and Rescan makes the cache take notice of
    // them. An age of 8 days puts the last reference at noon on 2 June.
    File f = file(name, size);
    EXPECT_TRUE(cache::MakeParents(c->Dir(), f.sha));
    std::ofstream(c->Path(f.sha), std::ios::binary) << f.bytes;
    EXPECT_TRUE(c->Rescan());
    if (age.count() >= 0) {
      EXPECT_TRUE(st->TouchRefs(std::vector<std::string>{f.sha}, now.Add(-age)));
    }
    return f.sha;
  }
  // The size given is 1 whatever the file really holds; what protects a file is its hash.
  void list(const std::string& sha) { m.Assets.push_back({sha, 1, ""}); }
  std::string part(const std::string& name, base::Duration age) {
    std::string p = c->Path(file(name).sha) + ".part";
    EXPECT_TRUE(cache::MakeParents(c->Dir(), file(name).sha));
    std::ofstream(p) << "partial";
    // Partial files are aged by their modification time on the real file clock, and not by now,
    // which stands in 2024.
    auto t = fs::file_time_type::clock::now() - age;
    fs::last_write_time(p, t);
    return p;
  }
  std::vector<std::string> logged(std::string_view msg) {
    std::lock_guard lk(logMu);
    std::vector<std::string> out;
    // Matches the whole JSON field with its quotes, so a longer message that merely begins with
    // msg is not counted.
    for (const auto& l : lines)
      if (l.find("\"msg\":" + base::JSONString(msg)) != std::string::npos) out.push_back(l);
    return out;
  }
};

TEST_F(GCTest, DailySweepRemovesWhatAWeekWithoutReferenceLeftBehind) {
  // 3 << 20 bytes are exactly 3 MiB, which the log line below reports as freed_mb 3.
  auto old = put("old", 3 << 20, 8 * kDay);
  auto recent = put("recent", 100, 6 * kDay);
  auto never = put("never", 100, base::Duration(-1));
  auto listed = put("listed", 100, 30 * kDay);
  auto pooled = put("pooled", 100, 30 * kDay);
  list(listed);
  ASSERT_TRUE(st->Set("emergency", R"([{"item_id":"e","asset":")" + pooled + R"(","duration_ms":1000}])"));
  auto stalePart = part("stale", 8 * kDay);
  auto freshPart = part("fresh", 6 * kDay);

  gc->AutoGC(&m);
  // A file without any reference time is kept as well: the sweep removes only what has a reference
  // older than the limit.
  for (const auto& s : {recent, never, listed, pooled}) EXPECT_TRUE(c->Has(s)) << s;
  EXPECT_FALSE(c->Has(old));
  EXPECT_FALSE(fs::exists(c->Path(old)));
  EXPECT_FALSE(fs::exists(stalePart));
  EXPECT_TRUE(fs::exists(freshPart));
  EXPECT_FALSE(st->Refs().contains(old));
  ASSERT_EQ(logged("cache gc").size(), 1u);
  EXPECT_NE(logged("cache gc")[0].find(R"("removed":1,"freed_mb":3)"), std::string::npos) << logged("cache gc")[0];
  auto first = st->Get("gc_at");
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, base::FormatRFC3339Nano(now));

  // Within 24 hours nothing more happens, and the first sweep's time stays.
  auto another = put("another-old", 100, 9 * kDay);
  // One second short of 24 hours nothing runs. The second added below makes it exactly 24 hours,
  // and that is already enough.
  now = now.Add(kDay - seconds(1));
  gc->AutoGC(&m);
  EXPECT_TRUE(c->Has(another));
  EXPECT_EQ(*st->Get("gc_at"), *first);
  now = now.Add(seconds(1));
  gc->AutoGC(&m);
  EXPECT_FALSE(c->Has(another));
  EXPECT_EQ(**st->Get("gc_at"), base::FormatRFC3339Nano(now));
}

// A stored time that cannot be parsed must not block the sweep for good, so it counts as no
// earlier sweep.
TEST_F(GCTest, UnreadableSweepTimeMeansTheSweepRuns) {
  auto old = put("old", 100, 8 * kDay);
  ASSERT_TRUE(st->Set("gc_at", "yesterday"));
  gc->AutoGC(&m);
  EXPECT_FALSE(c->Has(old));
  EXPECT_TRUE(logged("cache gc").size() == 1);
}

TEST_F(GCTest, MakeRoomRemovesOldestOrphansOnlyAsFarAsNeeded) {
  // 64 units of room, 50 listed and 10 in five orphans: a file of 6 needs 2 freed.
  constexpr size_t kUnit = 1000;
  list(put("listed", 50 * kUnit, kDay));
  std::vector<std::string> orphans;
  for (int i = 0; i < 5; ++i) orphans.push_back(put("orphan-" + std::to_string(i), 2 * kUnit, (5 - i) * kDay));
  // The 60 units in use and 4 more make exactly 64, so the limit itself is still allowed.
  EXPECT_TRUE(gc->MakeRoom(4 * kUnit, 64 * kUnit, &m));  // fits without removing anything
  EXPECT_EQ(c->Files().size(), 6u);

  // 60 + 6 is 2 over the limit, and one orphan of 2 units covers that, leaving 58.
  EXPECT_TRUE(gc->MakeRoom(6 * kUnit, 64 * kUnit, &m));
  EXPECT_FALSE(c->Has(orphans[0]));  // referenced 5 days ago, the oldest
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(c->Has(orphans[i])) << i;
  EXPECT_EQ(c->Total(), 58 * int64_t{kUnit});

  // When even every orphan is not enough, the answer is no, and listed files stay.
  EXPECT_FALSE(gc->MakeRoom(20 * kUnit, 64 * kUnit, &m));
  EXPECT_EQ(c->Files().size(), 1u);
  EXPECT_FALSE(gc->MakeRoom(1, 0, &m));
  EXPECT_FALSE(gc->MakeRoom(1, -(int64_t{1} << 30), &m));
}

TEST_F(GCTest, CollectingEverythingKeepsListedFilesOrWithoutAManifestThePool) {
  auto listed = put("listed", 100, kDay);
  auto pooled = put("pooled", 100, kDay);
  auto young = put("young", 100, base::Duration(0));
  list(listed);
  ASSERT_TRUE(st->Set("emergency", R"([{"item_id":"e","asset":")" + pooled + R"(","duration_ms":1000}])"));
  // With no minimum age every file could go, so only the manifest and the pool hold anything back.
  auto r = gc->GC(base::Duration(0), 0, &m);
  EXPECT_EQ(r.removed, 1);
  EXPECT_EQ(r.freed, 100);
  EXPECT_FALSE(c->Has(young));
  EXPECT_TRUE(c->Has(listed));

  // Without a manifest the listed file loses its protection, while the pool, read from the state,
  // keeps its own.
  r = gc->GC(base::Duration(0), 0, nullptr);
  EXPECT_EQ(r.removed, 1);
  EXPECT_FALSE(c->Has(listed));
  EXPECT_TRUE(c->Has(pooled));
}

TEST_F(GCTest, TwoCollectionsAtOnceCountEachFileOnce) {
  for (int i = 0; i < 200; ++i) put("orphan-" + std::to_string(i), 10, kDay);
  agent::GCResult a, b;
  {
    std::jthread t1([&] { a = gc->GC(base::Duration(0), 0, &m); });
    // Both threads are joined at the end of the block, so a and b are complete when they are added
    // up: 200 files of 10 bytes.
    std::jthread t2([&] { b = gc->GC(base::Duration(0), 0, &m); });
  }
  EXPECT_EQ(a.removed + b.removed, 200);
  EXPECT_EQ(a.freed + b.freed, 2000);
  EXPECT_TRUE(c->Files().empty());
}

}  // namespace
