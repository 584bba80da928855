#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "app/host.h"
#include "support/helpers.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Program, StopWaitsUntilTheRunHasWoundDown) {
  testutil::TempDir dir("host");
  std::atomic<bool> loopEnded{false};
  app::Program::Options o;
  o.dataDir = dir.path();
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
}

TEST(Program, StartFailsWhenTheStoreCannotOpen) {
  testutil::TempDir dir("host-bad");
  fs::create_directories(dir / "agent.db");  // a directory where the database should be
  app::Program::Options o;
  o.dataDir = dir.path();
  o.version = "0.1.2";
  app::Program prog(o);
  EXPECT_FALSE(prog.Start().has_value());
}
