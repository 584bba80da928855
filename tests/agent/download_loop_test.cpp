// The download loop against the fake management server, with a real cache directory and state
// store. The agent's clock is a test clock, so the download window opens when a test says so.
#include "agent/downloads/download_loop.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "cache/cache.h"
#include "client/client.h"
#include "download_fixture.h"
#include "fakes/fake_server.h"
#include "state/state.h"
#include "support/helpers.h"

namespace {

using namespace download_test;
using namespace std::chrono;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr char kToken[] = "device-token-1";

// Each test fills m through serve() and item(), calls store() to put the manifest into the state
// store, and then runs the object that loop() returns. The fake server, the cache and the store
// are real enough to be checked directly afterwards, while time comes from now and log lines land
// in lines.
class DownloadLoopTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"downloads"};
  fakes::FakeServer server;
  std::unique_ptr<client::Client> cl;
  std::unique_ptr<state::State> st;
  std::unique_ptr<cache::Cache> c;
  std::unique_ptr<agent::Agent> a;
  std::mutex mu;
  base::Time now = T("2024-06-10T12:00:00Z");  // guarded by mu: the agent's clock
  std::vector<std::string> lines;              // guarded by mu
  protocol::Manifest m;
  std::map<std::string, File> files;

  void SetUp() override {
    st = std::move(*state::OpenState(tmp.path()));
    c = std::move(*cache::Cache::Open(tmp / "cache"));
    cl = std::make_unique<client::Client>(server.URL(), client::Options{5s});
    auto log = std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[this](std::string_view l) {
                                                std::lock_guard lk(mu);
                                                lines.emplace_back(l);
                                                return true;
                                              }});
    a = agent::Agent::Create({.version = "t", .state = st.get(), .client = cl.get(), .log = log});
    // loop() builds the download loop from the agent's cache pointer, so the cache has to be
    // handed over before any test calls it.
    a->Given().cache = c.get();
    server.SetToken(kToken);
    ASSERT_TRUE(st->Set("device_token", kToken));
    m.Timezone = "UTC";
  }
  void TearDown() override {
    // The agent holds plain pointers to the store, client and cache, and its logger writes to mu
    // and lines, which are declared after it and would be destroyed before it. Resetting it first
    // means that nothing uses them late or touches a closed store.
    a.reset();
    (void)st->Close();
  }

  // The bytes depend on name and size alone, so a test can call file(name) again with the same
  // size to get the same hash. The copy in files gives store() the sizes to list and gives the
  // tests bytes for their own replies.
  std::string serve(const std::string& name, size_t size = 64) {
    File f = file(name, size);
    files[f.sha] = f;
    server.SetMedia(f.sha, f.bytes);
    return f.sha;
  }
  // Call this after the last change to m, since the loop reads the encoded copy. A test that has
  // filled m.Assets by hand keeps its own listing; otherwise every rendition file is listed with
  // its true size.
  void store() {
    if (m.Assets.empty()) listAll(m, [this](const std::string& sha) { return int64_t(files[sha].bytes.size()); });
    ASSERT_TRUE(st->Set("manifest", protocol::EncodeManifest(m)));
  }
  agent::DownloadLoop loop(agent::DownloadPeriods p = {}) {
    // The clock takes mu because Run may read it on another thread while the test calls setNow.
    // Until then it stands still at 12:00 UTC.
    a->ServerTime().SetClocks({.pc = [this] {
      std::lock_guard lk(mu);
      return now;
    }});
    return agent::DownloadLoop(agent::LoopDeps(*a), *a->Cache(), p);
  }
  void setNow(base::Time t) {
    std::lock_guard lk(mu);
    now = t;
  }
  ordered_json status() { return a->Status().Snapshot(); }
  ordered_json counters(int queued, int done, int errors, int deferred) {
    // ordered_json compares objects as sequences, so the keys have to stand in the order in which
    // the status reports them. That order differs from the order of the parameters.
    return {{"deferred", deferred}, {"done", done}, {"errors", errors}, {"queued", queued}};
  }
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      // 13 is the length of "/agent/media/", which leaves the bare hash. Requests that failed are
      // listed too, and a file requested twice appears twice.
      if (r.path.starts_with("/agent/media/")) out.push_back(r.path.substr(13));
    }
    return out;
  }
  size_t logged(std::string_view msg, std::string_view part = "") {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (const auto& l : lines)
      if (l.find("\"msg\":" + base::JSONString(msg)) != std::string::npos && l.find(part) != std::string::npos) ++n;
    return n;
  }
};

TEST_F(DownloadLoopTest, UrgentFilesFirstTheRestWhenTheWindowOpens) {
  // The window runs over midnight. Of the nine files, five slides are cached beforehand, three are
  // urgent and the ad 48 hours away has to wait, so the first pass ends with 5 + 3 = 8 done and 1
  // deferred.
  m.Settings = settings({{"network.download_window_start", "22:00"}, {"network.download_window_end", "06:00"}});
  m.Emergency = {item("e", serve("emergency"))};
  m.Campaigns = {campaign("soon", now.Add(hours(3)), {serve("soon-ad")}),
                 campaign("later", now.Add(hours(48)), {serve("later-ad")})};
  for (int i = 0; i < 5; ++i) m.Slides.push_back(item("s" + std::to_string(i), serve("slide-" + std::to_string(i))));
  m.Music = {item("m", serve("music"))};
  store();
  // Five slides are playable already; one music item is far from thirty, so music is urgent.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->Fetch({}, *cl, kToken, file("slide-" + std::to_string(i)).sha, 0, 0));
  // Caching the slides went through the same server, and without this those five requests would
  // show up in fetched().
  server.ClearRequests();
  auto lp = loop();

  setNow(T("2024-06-10T21:55:00Z"));
  // The pass works out its due time from the steady clock somewhere between these two readings, so
  // adding five minutes to each gives firm bounds without a tolerance.
  auto before = steady_clock::now();
  auto next = lp.Pass({});
  auto after = steady_clock::now();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(fetched(), (std::vector<std::string>{file("emergency").sha, file("soon-ad").sha, file("music").sha}));
  EXPECT_EQ(status()["downloads"], counters(0, 8, 0, 1));
  // The next pass is due when the window opens, five minutes on.
  EXPECT_GE(*next, before + minutes(5));
  EXPECT_LE(*next, after + minutes(5));
  // New files arrived, so the pass has asked for a rebuild. TryTake also clears the request.
  EXPECT_TRUE(a->Wake().rebuildNow.TryTake());

  setNow(T("2024-06-10T22:00:00Z"));
  // The start minute itself belongs to the window, so the deferred ad is fetched at exactly 22:00.
  ASSERT_TRUE(lp.Pass({}));
  EXPECT_EQ(fetched().back(), file("later-ad").sha);
  EXPECT_EQ(status()["downloads"], counters(0, 9, 0, 0));
  EXPECT_EQ(status()["cache_full"], false);
  EXPECT_EQ(status()["cache_bytes"], c->Total());
  for (const auto& [sha, f] : files) EXPECT_TRUE(c->Has(sha)) << f.bytes.substr(0, 10);

  // Everything present: nothing is fetched and the counters say so.
  server.ClearRequests();
  ASSERT_TRUE(lp.Pass({}));
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(status()["downloads"], counters(0, 9, 0, 0));
}

TEST_F(DownloadLoopTest, FailedFilesCountAndTheNextPassResumesThem) {
  auto cut = serve("cut", 100'000);
  auto failing = serve("failing");
  m.Music = {item("a", cut), item("b", failing)};
  store();
  fakes::Reply drop, fail;
  drop.body = files[cut].bytes;
  drop.contentType = "application/octet-stream";
  // The connection drops after 40,000 of 100,000 bytes, which leaves a partial file to resume.
  // Each queued reply serves one request; after that the server answers with the media set by
  // serve().
  drop.cutAfter = 40'000;
  fail.status = 500;
  server.Queue("GET", "/agent/media/" + cut, {drop});
  server.Queue("GET", "/agent/media/" + failing, {fail});

  auto lp = loop();
  base::Context ctx;
  std::jthread t([&] { (void)lp.Run(ctx); });
  // Declared after the thread, so destroyed before it: the context is cancelled first and the
  // thread's join can then finish. This also holds when a failed ASSERT leaves the test early.
  struct Stop {
    base::Context ctx;
    ~Stop() { ctx.Cancel(); }
  } stop{ctx};
  ASSERT_TRUE(testutil::eventually([&] { return status()["downloads"] == counters(0, 0, 2, 0); }));
  EXPECT_EQ(logged("download", failing), 1u);
  EXPECT_NE(logged("download", "HTTP 500"), 0u);
  EXPECT_TRUE(fs::exists(c->Path(cut) + ".part"));

  // A new manifest wakes the loop; the cut file resumes from the bytes it has.
  a->Wake().fetchNow.Poke();
  ASSERT_TRUE(testutil::eventually([&] { return status()["downloads"] == counters(0, 2, 0, 0); }));
  auto resumed = server.Requests("GET", "/agent/media/" + cut);
  ASSERT_EQ(resumed.size(), 2u);
  auto from = resumed[1].Header("range");
  // The exact offset is left open, because the test does not fix how many of the received bytes
  // reached the partial file. It only has to be more than zero.
  EXPECT_TRUE(from.starts_with("bytes=") && from != "bytes=0-") << from;
  EXPECT_TRUE(c->Has(cut) && c->Has(failing));
}

// A server that lacks the files of a large library used to log every one of them, every pass.
TEST_F(DownloadLoopTest, RepeatedFailuresOfOneKindAreLoggedAsTheFirstFewAndACount) {
  fakes::Reply missing;
  missing.status = 404;
  for (int i = 0; i < 8; ++i) {
    auto sha = serve("gone" + std::to_string(i));
    m.Music.push_back(item("m" + std::to_string(i), sha));
    server.Queue("GET", "/agent/media/" + sha, {missing});
  }
  auto other = serve("other");
  m.Music.push_back(item("o", other));
  fakes::Reply broken;
  broken.status = 500;
  server.Queue("GET", "/agent/media/" + other, {broken});
  store();
  ASSERT_TRUE(loop().Pass({}));
  EXPECT_EQ(status()["downloads"], counters(0, 0, 9, 0));
  // Failures are grouped by kind: of eight 404s the first three are logged and one line counts the
  // other 8 - 3 = 5. The single 500 has its own group, so it is logged in full and needs no
  // summary, while the error counter still shows all nine.
  EXPECT_EQ(logged("download", "HTTP 404"), 3u);
  EXPECT_EQ(logged("download", "HTTP 500"), 1u);
  EXPECT_EQ(logged("download: more failures like this"), 1u);
  EXPECT_EQ(logged("download: more failures like this", R"("more":5)"), 1u);
}

// The agent's own downloads once filled a small data filesystem, and then plays and log lines
// could not be written; a freed disk was used only at the next pass, minutes later.
TEST_F(DownloadLoopTest, DownloadsLeaveTheReserveFreeAndTryAgainSoonAfter) {
  m.Music = {item("a", serve("a", 500)), item("b", serve("b", 500))};
  store();
  // A 500-byte file would leave 1200 - 500 = 700 bytes, less than the reserve of 1000, so neither
  // file may start although both would fit on the disk.
  std::atomic<int64_t> free{1200};
  agent::DownloadPeriods p;
  p.diskReserve = 1000;
  p.lowDiskRetry = 1s;
  p.freeSpace = [&](const std::string& dir) -> base::Result<int64_t> {
    EXPECT_EQ(dir, c->Dir());
    return free.load() - c->Total();  // what was stored is no longer free
  };
  auto lp = loop(p);
  auto next = lp.Pass({});
  ASSERT_TRUE(next);
  // The clock is read after the pass, so the one-second retry must fall within this bound. The
  // ordinary period would be far beyond it.
  EXPECT_LE(*next, steady_clock::now() + 1s);
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(status()["disk_low"], true);
  EXPECT_EQ(status()["downloads"], counters(0, 0, 2, 0));
  EXPECT_EQ(logged("disk space low: files not downloaded", R"("free_bytes":1200,"reserve_bytes":1000)"), 1u);

  free = 1700;  // room for one file above the reserve
  // The first file leaves 1700 - 500 = 1200 bytes, above the reserve; the second would leave 700
  // and is held back.
  ASSERT_TRUE(lp.Pass({}));
  EXPECT_EQ(fetched().size(), 1u);
  free = int64_t(1) << 40;
  next = lp.Pass({});
  ASSERT_TRUE(next);
  // With room again the loop goes back to its longer period, and the disk_low key disappears from
  // the status instead of turning false.
  EXPECT_GT(*next, steady_clock::now() + 5min);
  EXPECT_EQ(fetched().size(), 2u);
  EXPECT_FALSE(status().contains("disk_low"));
}

TEST_F(DownloadLoopTest, RefusedTokenEndsTheLoopAtOnce) {
  m.Music = {item("a", serve("a")), item("b", serve("b"))};
  store();
  // The state store still holds the old token, so the server refuses the very first request.
  server.SetToken("another-token");
  auto lp = loop();
  // Run gets no context to cancel, so the test ends only if the refusal itself ends the loop. The
  // single request shows that the second file was not tried with the same token.
  auto r = lp.Run({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::Unauthorized()));
  EXPECT_EQ(fetched().size(), 1u);
}

TEST_F(DownloadLoopTest, NothingFitsUnderAZeroLimit) {
  // The limit takes the integer part of the setting, so 0.5 becomes 0 and not even a 64-byte file
  // fits.
  m.Settings = settings({{"cache.max_gb", 0.5}});
  m.Music = {item("a", serve("a")), item("b", serve("b"))};
  store();
  ASSERT_TRUE(loop().Pass({}));
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(status()["downloads"], counters(0, 0, 2, 0));
  EXPECT_EQ(status()["cache_full"], true);
  EXPECT_EQ(logged("cache full: files not downloaded", R"("max_gb":0,"cache_bytes":0)"), 1u);
  // No file arrived, so there is nothing to rebuild for.
  EXPECT_FALSE(a->Wake().rebuildNow.TryTake());
}

TEST_F(DownloadLoopTest, BadListingsCountAsErrorsAndLeaveNothingCorrupt) {
  auto good = serve("good");
  auto zero = serve("zero-size");
  auto negative = serve("negative-size");
  auto padded = serve("padded");
  // The server sends more bytes than the file has.
  server.SetMedia(padded, files[padded].bytes + "trailing bytes");
  m.Music = {item("a", good), item("b", good), item("c", zero), item("d", negative), item("e", padded)};
  // Filled by hand, so store() leaves it alone. The file listed twice counts once, and sizes of 0
  // and -5 do not prevent a download whose hash matches. That makes three done and two errors: the
  // malformed hash and the padded file.
  m.Assets = {{good, 64, ""}, {"ABCDEF", 64, ""}, {zero, 0, ""}, {negative, -5, ""}, {padded, 64, ""}, {good, 64, ""}};
  store();
  ASSERT_TRUE(loop().Pass({}));
  EXPECT_EQ(status()["downloads"], counters(0, 3, 2, 0));
  EXPECT_EQ(logged("download", R"(bad sha256 \"ABCDEF\")"), 1u);
  EXPECT_EQ(logged("download", "does not match its sha256"), 1u);
  EXPECT_TRUE(c->Has(good) && c->Has(zero) && c->Has(negative));
  EXPECT_FALSE(c->Has(padded));
  EXPECT_FALSE(fs::exists(c->Path(padded)));
  // A later pass resumes from a partial file, so bytes that failed the hash check must not stay
  // behind as one.
  EXPECT_FALSE(fs::exists(c->Path(padded) + ".part"));
}

#ifndef _WIN32  // a full disk is played by Linux's limit on a file's size
TEST_F(DownloadLoopTest, FullDiskFailsTheFileAndTheNextPassCompletesIt) {
  auto big = serve("big", 3 << 20);
  m.Music = {item("a", big)};
  store();
  // Files may not grow past 1 MiB for this pass: the disk is "full".
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with an error that the download can report.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto lp = loop();
  auto r = lp.Pass({});
  // The limit and the handler apply to the whole process. They are restored before the first
  // assertion, because a failed ASSERT returns at once and would leave them set for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  ASSERT_TRUE(r);
  EXPECT_EQ(status()["downloads"], counters(0, 0, 1, 0));
  EXPECT_EQ(logged("download", big), 1u);
  EXPECT_FALSE(c->Has(big));

  ASSERT_TRUE(lp.Pass({}));
  EXPECT_EQ(status()["downloads"], counters(0, 1, 0, 0));
  EXPECT_TRUE(c->Has(big));
}

#endif

TEST_F(DownloadLoopTest, TransfersKeepToTheBandwidthLimit) {
  auto f = serve("paced", 50'000);
  // The integer part counts: 80 kbps is 80,000 / 8 = 10,000 bytes a second, so 50,000 bytes should
  // take 5 seconds.
  m.Settings = settings({{"network.max_kbps", 80.7}});  // 10 000 bytes a second
  m.Music = {item("a", f)};
  store();
  base::Duration slept{0};
  auto start = steady_clock::now();
  cache::Pacer pacer;
  // Time moves only when the pacer sleeps, so the transfer itself seems to take no time and slept
  // adds up to the whole pacing delay. The test therefore never really waits and can demand the
  // result to a millisecond.
  pacer.now = [&] { return start + slept; };
  pacer.sleep = [&](const base::Context&, base::Duration d) {
    slept += d;
    return true;
  };
  c->SetPacer(pacer);
  ASSERT_TRUE(loop().Pass({}));
  EXPECT_TRUE(c->Has(f));
  EXPECT_NEAR(duration<double>(slept).count(), 5.0, 0.001);
}

}  // namespace
