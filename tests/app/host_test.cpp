/*
 * Runs the agent's host inside the test process and checks how a run ends: by Stop, at the agent's
 * own request, or by a failure. The `configure` hook swaps single loops for stubs that steer the
 * run, `ended` tells the test that it is over, and Stop hands back an exit status or the run's
 * error. Stubs and callbacks hold references to locals, so those are declared before the Program
 * and outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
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
    a.Loops().broadcaster = [&](const base::Context& ctx) -> base::Status {
      // Waits for the stop through the context. Stop has to sit out the 50 ms after it, or
      // `loopEnded` would still be false below.
      ctx.Sleep(10s);
      std::this_thread::sleep_for(50ms);  // slow to wind down
      loopEnded = true;
      return base::Ok();
    };
  };
  app::Program prog(o);
  ASSERT_TRUE(prog.Start().has_value());
  auto status = prog.Stop();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);  // a signal's stop: nothing to start again
  EXPECT_TRUE(loopEnded.load());
  EXPECT_TRUE(prog.Stop().has_value());  // a second stop is harmless
}

// A stop the agent asks for ends the run by itself: the host is told, every task ends, the store
// closes, and Stop gives the status that the cause names.
TEST(Program, AStopTheAgentAsksForEndsTheRunWithItsStatus) {
  // The three causes share status 3, apart from the 0 of a stop from outside.
  const struct {
    agent::StopCause cause;
    int status;
  } cases[] = {{agent::StopCause::Restart, 3}, {agent::StopCause::Update, 3}, {agent::StopCause::Rollback, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(agent::StopCauseText(c.cause));
    testutil::TempDir dir("host-stop");
    std::atomic<bool> apiEnded{false};
    std::promise<void> ended;
    app::Program::Options o;
    o.dataDir = dir.path();
    o.server = "http://127.0.0.1:9//";
    o.version = "0.1.2";
    o.configure = [&](agent::Agent& a) {
      a.Loops().broadcaster = [&a, cause = c.cause](const base::Context& ctx) -> base::Status {
        a.RequestStop(cause);
        ctx.Sleep(10s);
        return base::Ok();
      };
      // This loop asks for nothing: it ends early only if the other loop's request cancels its
      // context as well.
      a.Loops().controlAPI = [&](const base::Context& ctx) -> base::Status {
        ctx.Sleep(10s);
        apiEnded = true;
        return base::Ok();
      };
    };
    // A promise takes one value and throws on a second, so `ended` must be called once per run.
    o.ended = [&] { ended.set_value(); };
    app::Program prog(o);
    ASSERT_TRUE(prog.Start().has_value());
    // Waited for before Stop is called, since Stop would end the run itself and hide a request
    // that did nothing.
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready) << "the run did not end";
    EXPECT_TRUE(apiEnded.load());
    EXPECT_EQ(prog.StopRequested(), c.cause);
    auto status = prog.Stop();
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(*status, c.status);
  }
}

TEST(Program, StartFailsWhenTheStoreCannotOpen) {
  testutil::TempDir dir("host-bad");
  fs::create_directories(dir / "agent.db");  // a directory where the database should be
  app::Program::Options o;
  o.dataDir = dir.path();
  o.version = "0.1.2";
  app::Program prog(o);
  // The failure shows in Start itself, before there is a run to stop.
  EXPECT_FALSE(prog.Start().has_value());
}

TEST(Program, ARunThatEndsByItselfIsLoggedReportedAndHandedBackByStop) {
  testutil::TempDir dir("host-fail");
  std::vector<std::string> lines;
  std::mutex mu;
  std::promise<void> failed;
  app::Program::Options o;
  o.dataDir = dir.path();
  o.server = "http://127.0.0.1:9//";
  o.version = "0.1.2";
  // The writer can be called from the run's threads, hence the lock around `lines`.
  o.log = std::make_shared<base::Logger>("test", std::vector<base::LogWriter>{[&](std::string_view l) {
                                           std::lock_guard lk(mu);
                                           lines.emplace_back(l);
                                           return true;
                                         }});
  o.configure = [](agent::Agent& a) {
    a.Loops().openCache = [](const base::Context&) -> base::Status { return base::Error("mkdir cache: denied"); };
  };
  o.ended = [&] { failed.set_value(); };
  app::Program prog(o);
  ASSERT_TRUE(prog.Start().has_value());
  ASSERT_EQ(failed.get_future().wait_for(10s), std::future_status::ready) << "the failed run was not reported";
  auto st = prog.Stop();
  // The run's own error comes back in place of a status.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "mkdir cache: denied");
  std::lock_guard lk(mu);
  int found = 0;
  for (const auto& l : lines) {
    found += l.find(R"("msg":"agent stopped")") != std::string::npos &&
             l.find(R"("err":"mkdir cache: denied")") != std::string::npos;
  }
  // Exactly one line: the same failure must not be logged again on the way out.
  EXPECT_EQ(found, 1) << testing::PrintToString(lines);
}
