// Play-log drain: 100,000 stored events uploaded by the upload loop to the fake server on
// 127.0.0.1, beside a raw sqlite3 select-and-delete of the same rows. Reports both rates and
// their ratio.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent.h"
#include "agent/playback/playlog.h"
#include "client/client.h"
#include "fakes/fake_server.h"
#include "protocol/codec.h"
#include "state/state.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kEvents = 100000;

protocol::PlayEvent sample() {
  protocol::PlayEvent e;
  e.EventID = base::UUID::NewV4();
  e.OutputID = "audio-main";
  e.ItemID = base::UUID::NewV4();
  e.Asset = std::string(64, 'a');
  e.Role = "music";
  e.StartedAt = base::Now();
  e.PlayedMS = 180000;
  e.Result = "complete";
  e.WithSound = true;
  e.ClockOK = true;
  return e;
}

// A fresh store holding kEvents events.
std::unique_ptr<state::State> filled(const fs::path& dir) {
  fs::remove_all(dir);
  auto st = state::OpenState(dir.string());
  if (!st) return nullptr;
  // One transaction for the setup, so that the measured part is the drain alone.
  sqlite3* raw = nullptr;
  sqlite3_open((dir / "agent.db").c_str(), &raw);
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO playlog (id, body, at) VALUES (?, ?, ?)", -1, &ins, nullptr);
  int64_t at = base::Now().Unix();
  for (int i = 0; i < kEvents; ++i) {
    auto e = sample();
    std::string id = e.EventID.String(), body = protocol::Encode(e);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 3, at + i / 1000);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  return std::move(*st);
}

// Whether any event is still stored. It reads one row: reading the whole queue on every look
// would hold the store's lock against the drain it measures.
bool anyLeft(state::State& s) {
  auto rows = s.PlaylogAfter(std::numeric_limits<int64_t>::min(), "", 1);
  return !rows || !rows->empty();
}

void BM_PlaylogDrain(benchmark::State& bs) {
  fs::path dir = fs::temp_directory_path() / ("playlog-bench-" + std::to_string(getpid()));
  fakes::FakeServer server;
  server.SetToken("bench-token");
  client::Client cl(server.URL() + "/");
  double agentRate = 0, rawRate = 0;
  for (auto _ : bs) {
    bs.PauseTiming();
    auto store = filled(dir);
    (void)store->Set("device_token", "bench-token");
    auto a = agent::Agent::Create({.version = "bench", .state = store.get(), .client = &cl});
    auto ctx = base::Context::Background().WithCancel();
    bs.ResumeTiming();
    auto t0 = Clock::now();
    std::jthread loop([&] { (void)agent::uploadLoop(*a, ctx, std::chrono::hours(1)); });
    while (anyLeft(*store)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ctx.Cancel();
    loop.join();
    agentRate = kEvents / secs;
    bs.PauseTiming();
    a.reset();
    (void)store->Close();

    // The same rows drained by hand: read 200 in order, delete them, in one transaction each.
    store = filled(dir);
    (void)store->Close();
    sqlite3* raw = nullptr;
    sqlite3_open((dir / "agent.db").c_str(), &raw);
    sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    sqlite3_stmt *sel = nullptr, *del = nullptr;
    sqlite3_prepare_v2(raw, "SELECT id, body FROM playlog ORDER BY at, id LIMIT 200", -1, &sel, nullptr);
    sqlite3_prepare_v2(raw, "DELETE FROM playlog WHERE id = ?", -1, &del, nullptr);
    bs.ResumeTiming();
    t0 = Clock::now();
    for (;;) {
      std::vector<std::string> ids;
      while (sqlite3_step(sel) == SQLITE_ROW)
        ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)));
      sqlite3_reset(sel);
      if (ids.empty()) break;
      sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
      for (const auto& id : ids) {
        sqlite3_bind_text(del, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(del);
        sqlite3_reset(del);
      }
      sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    }
    rawRate = kEvents / std::chrono::duration<double>(Clock::now() - t0).count();
    sqlite3_finalize(sel);
    sqlite3_finalize(del);
    sqlite3_close(raw);
  }
  fs::remove_all(dir);
  bs.counters["agent_events_per_s"] = agentRate;
  bs.counters["raw_sqlite_events_per_s"] = rawRate;
  bs.counters["ratio"] = agentRate / rawRate;
}

}  // namespace

BENCHMARK(BM_PlaylogDrain)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
