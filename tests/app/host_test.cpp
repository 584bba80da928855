#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "app/host.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Program, StopWaitsUntilTheRunHasWoundDown) {
  auto dir = fs::temp_directory_path() / ("host-" + std::to_string(getpid()));
  fs::remove_all(dir);
  std::atomic<bool> loopEnded{false};
  app::Program::Options o;
  o.dataDir = dir.string();
  o.server = "http://127.0.0.1:9//";
  o.version = "0.1.2";
  o.configure = [&](agent::Agent& a) {
    a.activities.broadcaster = [&](const base::Context& ctx) -> base::Status {
      ctx.Sleep(10s);
      std::this_thread::sleep_for(50ms);  // slow to wind down
      loopEnded = true;
      return base::Ok();
    };
  };
  app::Program prog(o);
  ASSERT_TRUE(prog.Start().has_value());
  ASSERT_TRUE(prog.Stop().has_value());
  EXPECT_TRUE(loopEnded.load());
  EXPECT_TRUE(prog.Stop().has_value());  // a second stop is harmless
  fs::remove_all(dir);
}

TEST(Program, StartFailsWhenTheStoreCannotOpen) {
  auto dir = fs::temp_directory_path() / ("host-bad-" + std::to_string(getpid()));
  fs::create_directories(dir / "agent.db");  // a directory where the database should be
  app::Program::Options o;
  o.dataDir = dir.string();
  o.version = "0.1.2";
  app::Program prog(o);
  EXPECT_FALSE(prog.Start().has_value());
  fs::remove_all(dir);
}
