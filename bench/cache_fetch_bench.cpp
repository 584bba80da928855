// Fetch of a large file from a server on 127.0.0.1, measured in the same run as `curl -o`
// fetching the same file from the same server. Reports both throughputs, their ratio and how
// far the process's peak memory rose during the fetch. The file is made at run time in a
// temporary directory and deleted afterwards.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "cache/cache.h"
#include "client/client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "bench-token";

// Writes size pseudo-random bytes to path; returns their SHA-256.
std::string makeFile(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
  uint64_t x = 0x9E3779B97F4A7C15ull;
  base::Sha256 h;
  for (int64_t left = size; left > 0;) {
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(left, 1 << 20));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) std::abort();
    h.Update(block.data(), n);
    left -= static_cast<int64_t>(n);
  }
  // On disk before anything is measured: its write-back must not compete with the transfers.
  ::fsync(fd);
  ::close(fd);
  return h.HexDigest();
}

// A media endpoint that streams one file from disk in 1 MiB pieces.
class MediaServer {
 public:
  MediaServer(std::string id, const std::string& path, int64_t size)
      : id_(std::move(id)), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(size) {
    srv_.Get(R"(/agent/media/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.matches[1] != id_ || req.get_header_value("Authorization") != std::string("Bearer ") + kToken) {
        res.status = 404;
        return;
      }
      res.set_content_provider(static_cast<size_t>(size_), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 thread_local std::vector<char> buf(1 << 20);
                                 ssize_t n =
                                     ::pread(fd_, buf.data(), std::min(length, buf.size()), static_cast<off_t>(offset));
                                 if (n <= 0) return false;
                                 return sink.write(buf.data(), static_cast<size_t>(n));
                               });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MediaServer() {
    srv_.stop();
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return base() + "/agent/media/" + id_; }

 private:
  std::string id_;
  int fd_;
  int64_t size_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

double runCurl(const std::string& url, const std::string& out) {
  std::string auth = std::string("Authorization: Bearer ") + kToken;
  std::vector<const char*> argv{"curl", "-s", "-S", "-f", "-H", auth.c_str(), "-o", out.c_str(), url.c_str(), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto t1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(t1 - t0).count();
}

long procStatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void resetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FetchAgainstCurl(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::string tmpl = (fs::temp_directory_path() / "fetch-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string root = tmpl;
  const std::string id = makeFile(root + "/source", size);
  MediaServer server(id, root + "/source", size);
  auto opened = cache::Cache::Open(root + "/cache");
  if (!opened) {
    state.SkipWithError(opened.error().Text().c_str());
    return;
  }
  auto& cache = **opened;
  client::Client client(server.base());

  // One untimed round of each first: the first large transfer after the file was made pays for
  // the system settling (allocation, write-back estimates) and would blur the comparison.
  if (runCurl(server.url(), root + "/curl.out") < 0) {
    state.SkipWithError("curl failed");
    return;
  }
  fs::remove(root + "/curl.out");
  if (auto st = cache.Fetch(base::Context::Background(), client, kToken, id, size, 0); !st) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }

  double curlSecs = 0, fetchSecs = 0;
  long rssGrowthKiB = 0;
  for (auto _ : state) {
    double c = runCurl(server.url(), root + "/curl.out");
    if (c < 0) {
      state.SkipWithError("curl failed");
      break;
    }
    curlSecs += c;
    // Its dirty pages would otherwise be written back during the fetch and slow it down.
    fs::remove(root + "/curl.out");

    (void)cache.Remove(id);
    long before = procStatusKiB("VmRSS:");
    resetPeakRSS();
    auto t0 = Clock::now();
    auto st = cache.Fetch(base::Context::Background(), client, kToken, id, size, 0);
    auto t1 = Clock::now();
    if (!st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    double f = std::chrono::duration<double>(t1 - t0).count();
    fetchSecs += f;
    rssGrowthKiB = std::max(rssGrowthKiB, procStatusKiB("VmHWM:") - before);
    state.SetIterationTime(f);
  }
  if (fetchSecs > 0 && curlSecs > 0) {
    double n = static_cast<double>(state.iterations());
    double mb = static_cast<double>(size) / 1e6;
    double curlRate = mb * n / curlSecs, fetchRate = mb * n / fetchSecs;
    state.counters["curl_MBps"] = curlRate;
    state.counters["fetch_MBps"] = fetchRate;
    state.counters["ratio"] = fetchRate / curlRate;
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(rssGrowthKiB) / 1024.0;
    std::printf("fetch of %lld MiB: curl -o %.0f MB/s, cache %.0f MB/s, ratio %.2f, peak memory growth %.1f MiB\n",
                static_cast<long long>(size >> 20), curlRate, fetchRate, fetchRate / curlRate,
                static_cast<double>(rssGrowthKiB) / 1024.0);
  }
  fs::remove_all(root);
}

BENCHMARK(BM_FetchAgainstCurl)
    ->Arg(int64_t{64} << 20)
    ->Arg(int64_t{1} << 30)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
