/*
 * Runs downloads from a local HTTP server into a cache in a temporary directory and checks the
 * result on disk, in the index and in the requests the server recorded. The fixture registers 4
 * MiB of generated bytes under their real SHA-256, so an undisturbed fetch passes the content
 * check. Tests then disturb one thing at a time: a leftover ".part", a server that ignores ranges,
 * wrong content, a refused token, a cancel, a rate limit or a second fetch of the same file. Many
 * outcomes show in the Range header, which tells whether a fetch resumed or started over.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "cache/cache.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "support/helpers.h"

namespace cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr char kToken[] = "device-token-1";

// Fills n bytes from a xorshift generator, so equal seeds give equal bytes and no media file is
// needed. A state of zero would stay zero for good; the seeds used here, 7 and 8, do not lead to
// one.
std::string pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// With stallAfter set, the server sends that many bytes of the body and then hangs, which holds a
// transfer open until the test cancels it.
fakes::Reply reply(int status, std::string body, std::optional<size_t> stallAfter = std::nullopt) {
  fakes::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "application/octet-stream";
  r.stallAfter = stallAfter;
  return r;
}

// A server that answers every request with 200 and the whole body, whatever Range it was asked
// for (the fake management server honours ranges on every answer).
class RangeIgnoringServer {
 public:
  explicit RangeIgnoringServer(std::string body) : body_(std::move(body)) {
    svr_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      {
        std::lock_guard lk(mu_);
        range_ = req.get_header_value("Range");
      }
      // httplib cuts every answer to the ranges it parsed; this server knows none. The request
      // is httplib's own non-const object.
      const_cast<httplib::Request&>(req).ranges.clear();
      // Unhandled lets the request go on to the Get handler below, which sends the body.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    svr_.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(body_, "application/octet-stream");
    });
    svr_.set_keep_alive_timeout(1);  // its stop waits for an idle connection that long
    // Binding before the thread starts fixes the port, so URL() can be used once the constructor
    // returns.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) ADD_FAILURE() << "cannot listen";
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
    while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return; the join in thread_'s destructor then completes.
  ~RangeIgnoringServer() { svr_.stop(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The Range header of the last request.
  std::string Range() {
    std::lock_guard lk(mu_);
    return range_;
  }

 private:
  std::string body_;
  httplib::Server svr_;
  int port_ = 0;
  std::mutex mu_;
  std::string range_;  // guarded by mu_
  // Declared last and so destroyed first: the thread has ended before svr_ and mu_, which it uses,
  // go away.
  std::jthread thread_;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Cache::Open(tmp_ / "cache");
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    cache_ = std::move(*c);
    server_.SetToken(kToken);
    client_ = std::make_unique<client::Client>(server_.URL());
    bytes_ = pattern(4 << 20, 7);
    id_ = base::Sha256Hex(bytes_);
    server_.SetMedia(id_, bytes_);
  }

  // A size of 0 gives Fetch no expected length, so it cannot tell from a partial file alone that
  // it is complete. A kbps of 0 sets no limit.
  base::Status fetch(int64_t size, int64_t kbps = 0, const base::Context& ctx = base::Context::Background()) {
    return cache_->Fetch(ctx, *client_, kToken, id_, size, kbps);
  }
  std::string path() const { return cache_->Path(id_); }
  std::string part() const { return path() + ".part"; }
  std::string mediaPath() const { return "/agent/media/" + id_; }
  static void write(const std::string& p, std::string_view bytes) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::vector<fakes::RecordedRequest> mediaRequests() const { return server_.Requests("GET", mediaPath()); }
  // The file is present, complete and in the index, and no partial file is left.
  void expectPresent() {
    EXPECT_TRUE(cache_->Has(id_));
    // operator[] yields 0 for a missing ID, so a lost entry fails the comparison instead of
    // throwing.
    EXPECT_EQ(cache_->Files()[id_], static_cast<int64_t>(bytes_.size()));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 4 MiB of binary data.
    EXPECT_TRUE(read(path()) == bytes_);
    EXPECT_FALSE(fs::exists(part()));
  }

  // Declared first and so destroyed last: the cache, client and server are gone before the
  // directory is.
  testutil::TempDir tmp_{"fetch-test"};
  fakes::FakeServer server_;
  std::unique_ptr<client::Client> client_;
  std::unique_ptr<Cache> cache_;
  std::string bytes_, id_;
};

TEST_F(FetchTest, FreshDownloadBecomesPresentWithTheLayoutsPermissions) {
  ASSERT_TRUE(fetch(static_cast<int64_t>(bytes_.size())));
  expectPresent();
  auto reqs = mediaRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Range"), "");
  EXPECT_EQ(reqs[0].Header("Authorization"), std::string("Bearer ") + kToken);
#ifndef _WIN32  // Windows has no mode bits
  EXPECT_EQ(mode(path()), 0640u);
  EXPECT_EQ(mode(fs::path(path()).parent_path()), 0750u);
  EXPECT_EQ(mode(fs::path(path()).parent_path().parent_path()), 0750u);
#endif

  // Present: no second request.
  ASSERT_TRUE(fetch(0));
  EXPECT_EQ(mediaRequests().size(), 1u);
}

// What a ".part" left by an earlier attempt leads to.
TEST_F(FetchTest, PartialFileOutcomes) {
  const int64_t full = static_cast<int64_t>(bytes_.size());
  struct Case {
    std::string name;
    std::string part;       // left by an earlier attempt
    int64_t size;           // expected size given to Fetch
    std::string wantRange;  // "-" for no request at all
  };
  std::vector<Case> cases{
      {"resume appends from the partial size", bytes_.substr(0, 3'145'728), full, "bytes=3145728-"},
      {"partial of exactly the size is only checked", bytes_, full, "-"},
      {"416 leaves the complete partial for the check", bytes_, 0, "bytes=" + std::to_string(full) + "-"},
      {"partial larger than the size starts over", bytes_ + "trailing junk", full, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the finished file of the case before, which would otherwise end this fetch without a
    // request. In the first round there is nothing to remove, which also succeeds.
    ASSERT_TRUE(cache_->Remove(id_));
    server_.ClearRequests();
    write(part(), c.part);
    auto st = fetch(c.size);
    ASSERT_TRUE(st) << st.error().Text();
    expectPresent();
    auto reqs = mediaRequests();
    if (c.wantRange == "-") {
      EXPECT_TRUE(reqs.empty());
    } else {
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Header("Range"), c.wantRange);
    }
  }
}

TEST_F(FetchTest, AnswerOf200ToARangeRequestRewritesThePart) {
  RangeIgnoringServer server(bytes_);
  client::Client other(server.URL());
  // Appending the full body to these 1000 bytes would give 4195304 bytes with the wrong hash, so
  // success proves the part was rewritten from its start.
  write(part(), std::string(1000, 'x'));
  auto st = cache_->Fetch(base::Context::Background(), other, kToken, id_, static_cast<int64_t>(bytes_.size()), 0);
  ASSERT_TRUE(st) << st.error().Text();
  expectPresent();
  EXPECT_EQ(server.Range(), "bytes=1000-");
}

TEST_F(FetchTest, WrongContentIsDeletedAndNeverPresent) {
  // The same length from another seed: the size matches, and only the hash can tell the
  // difference. If the part were kept, the next attempt would find it full-sized and check the
  // same wrong bytes again.
  server_.SetMedia(id_, pattern(bytes_.size(), 8));
  auto st = fetch(static_cast<int64_t>(bytes_.size()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "downloaded file does not match its sha256");
  EXPECT_FALSE(cache_->Has(id_));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(FetchTest, RefusedTokenIsUnauthorized) {
  server_.SetToken("another-token");
  auto st = fetch(0);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::Unauthorized())) << st.error().Text();
  EXPECT_FALSE(cache_->Has(id_));
}

TEST_F(FetchTest, ServerErrorIsPassedOn) {
  // The queued reply is served ahead of the media registered in SetUp.
  server_.Queue("GET", mediaPath(), {reply(503, "{}")});
  auto st = fetch(0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "media " + id_ + ": HTTP 503");
}

TEST_F(FetchTest, NotAContentIDMakesNoRequest) {
  std::string upper = id_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (std::string bad : {upper, std::string("../../etc/passwd")}) {
    auto st = cache_->Fetch(base::Context::Background(), *client_, kToken, bad, 0, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "bad sha256 " + std::string("\"") + bad + "\"");
  }
  // Asked without a path, so a request to any address would show.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(FetchTest, CancelledTransferLeavesAResumablePart) {
  const size_t sent = 1 << 20;
  server_.Queue("GET", mediaPath(), {reply(200, bytes_, sent)});
  auto ctx = base::Context::Background().WithCancel();
  std::jthread canceller([&](std::stop_token stop) {
    // Cancel once the stalled server's bytes are all on disk.
    auto deadline = steady_clock::now() + seconds(10);
    while (!stop.stop_requested() && steady_clock::now() < deadline) {
      // The part may not exist yet. The overload with an error code reports that quietly, while
      // the throwing one would end the program from this thread.
      std::error_code ec;
      if (fs::file_size(part(), ec) == sent && !ec) break;
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Reached on the deadline too, so the stalled fetch is released even if the bytes never
    // arrive.
    ctx.Cancel();
  });
  auto st = fetch(static_cast<int64_t>(bytes_.size()), 0, ctx);
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_FALSE(cache_->Has(id_));
  EXPECT_EQ(fs::file_size(part()), sent);

  server_.ClearRequests();
  // The stalling reply is used up, so this fetch gets the registered media and asks for
  // bytes=1048576- to complete the part.
  ASSERT_TRUE(fetch(static_cast<int64_t>(bytes_.size())));
  expectPresent();
  auto reqs = mediaRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Range"), "bytes=" + std::to_string(sent) + "-");
}

TEST_F(FetchTest, LimitPacesTheTransferOnTheInjectedClock) {
  base::SteadyTime now{};
  base::Duration slept{};
  // Sleeping only moves the fake clock, and the transfer itself takes no time on it. The whole
  // delay must therefore come from the pacer's sleeps, and the test does not wait for real.
  cache_->SetPacer(Pacer{.now = [&] { return now; },
                         .sleep =
                             [&](const base::Context&, base::Duration d) {
                               now += d;
                               slept += d;
                               return true;
                             }});
  // 4 MiB at 8000 kbps (1 000 000 bytes a second): at least 4.194304 s on the fake clock.
  ASSERT_TRUE(fetch(static_cast<int64_t>(bytes_.size()), 8000));
  expectPresent();
  // The bounds are 4.193304 s and 4.3 s, around the computed 4.194304 s.
  EXPECT_GE(slept, microseconds(4'194'304 - 1000));
  EXPECT_LT(slept, milliseconds(4'300));
}

}  // namespace
}  // namespace cache

namespace cache {
namespace {

// A second fetch of a file being fetched waits for the first; when the first gives up, the second
// resumes its partial file instead of writing into it at the same time.
TEST_F(FetchTest, SecondFetchOfOneFileWaitsForTheFirst) {
  fakes::Reply stall = reply(200, bytes_, 1 << 20);
  server_.Queue("GET", mediaPath(), {stall});
  base::Context first = base::Context::Background().WithCancel();
  base::Status a = base::Ok(), b = base::Ok();
  std::jthread ta([&] { a = fetch(static_cast<int64_t>(bytes_.size()), 0, first); });
  // Waits until the first fetch has sent its request and has bytes on disk, so it surely owns the
  // download before the second one starts.
  ASSERT_TRUE(testutil::eventually([&] {
    std::error_code ec;
    return mediaRequests().size() == 1 && fs::file_size(part(), ec) > 0 && !ec;
  }));
  std::jthread tb([&] { b = fetch(static_cast<int64_t>(bytes_.size())); });
  // Taken before the cancel, so a second request made only after the first fetch gave up cannot
  // carry an earlier time.
  auto cancelled = std::chrono::steady_clock::now();
  first.Cancel();
  // a and b are plain variables written by the threads; both joins must come before they are read.
  ta.join();
  tb.join();
  EXPECT_FALSE(a);
  ASSERT_TRUE(b) << b.error().Text();
  auto reqs = mediaRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_GE(reqs[1].at, cancelled);
  // The offset is left open, because the cancel may come after any part of the first 1 MiB has
  // been written.
  EXPECT_TRUE(reqs[1].Header("range").starts_with("bytes=")) << reqs[1].Header("range");
  expectPresent();
}

}  // namespace
}  // namespace cache
