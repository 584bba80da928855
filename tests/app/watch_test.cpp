// The supervisor: its delays, the line it prints, and a child started by path each time and
// ended with the supervisor.
#include "app/watch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A quick failure doubles the delay up to the cap, so 16s gives 30s and not 32s. Exit code 3 or a
// long run brings it back to 2s. A run of exactly 60s still counts as quick, and one of two
// minutes as long.
TEST(Watch, Delays) {
  app::WatchPeriods p;
  struct Case {
    base::Duration prev;
    int code;
    base::Duration ran;
    base::Duration want;
  } cases[] = {{2s, 1, 5s, 4s},  {4s, 1, 5s, 8s},    {8s, 1, 5s, 16s},  {16s, 1, 5s, 30s}, {30s, -1, 1s, 30s},
               {16s, 3, 5s, 2s}, {30s, 1, 2min, 2s}, {8s, 3, 2min, 2s}, {2s, -1, 60s, 4s}};
  for (const auto& c : cases)
    EXPECT_EQ(app::nextDelay(c.prev, c.code, c.ran, p), c.want) << c.prev.count() << " " << c.code;
}

class Supervise : public ::testing::Test {
 protected:
  // Must be declared before exe, whose initializer uses it: members are initialized in order of
  // declaration.
  testutil::TempDir tmp{"watch"};
  std::string exe = tmp / "mirvane-agent";
  // Millisecond delays keep the tests fast. No child here lives for 60s before it exits by itself,
  // so a long run never resets the delay.
  app::WatchPeriods p{.first = 10ms, .max = 40ms, .longRun = 60s};
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu

  // Puts a shell script at exe that logs its arguments and then runs the body. The temporary
  // stream closes at the end of its statement, so the script is complete before it is made
  // executable.
  void program(const std::string& body) {
    std::ofstream(exe, std::ios::trunc) << "#!/bin/sh\necho \"$@\" >> " << (tmp / "starts") << "\n" << body;
    fs::permissions(exe, fs::perms(0755));
  }
  size_t count() {
    std::lock_guard lk(mu);
    return lines.size();
  }
  // The thread uses the fixture's members, so each test must cancel the context and join before it
  // ends.
  std::thread start(const base::Context& ctx) {
    return std::thread([this, ctx] {
      app::supervise(ctx, exe, {"-data", "/d"}, p, [this](const std::string& l) {
        std::lock_guard lk(mu);
        lines.push_back(l);
      });
    });
  }
};

TEST_F(Supervise, QuickFailuresWaitLongerAndAnUpdateRestartDoesNot) {
  program("exit 1\n");
  base::Context ctx = base::Context::Background().WithCancel();
  auto t = start(ctx);
  ASSERT_TRUE(testutil::eventually([&] { return count() >= 3; }));
  // The next start is the program now at the path: an updated build.
  program("exit 3\n");
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lk(mu);
    return lines.size() >= 5 && lines.back().find("code 3") != std::string::npos;
  }));
  ctx.Cancel();
  t.join();
  std::lock_guard lk(mu);
  // The delay doubles before it is first used: 10ms becomes 20ms, then 40ms, where the cap holds
  // it.
  EXPECT_EQ(lines[0], "mirvane-agent exited (code 1, exit status 1), starting again in 20ms");
  EXPECT_EQ(lines[1], "mirvane-agent exited (code 1, exit status 1), starting again in 40ms");
  EXPECT_EQ(lines[2], "mirvane-agent exited (code 1, exit status 1), starting again in 40ms");
  EXPECT_EQ(lines.back(), "mirvane-agent exited (code 3, exit status 3), starting again in 10ms");
  std::ifstream f(tmp / "starts");
  std::string first;
  std::getline(f, first);
  // The supervisor puts "run" in front of the arguments it was given.
  EXPECT_EQ(first, "run -data /d");
}

TEST_F(Supervise, ACleanEndAndAMissingProgramCountAsQuickFailures) {
  program("exit 0\n");
  base::Context ctx = base::Context::Background().WithCancel();
  auto t = start(ctx);
  ASSERT_TRUE(testutil::eventually([&] { return count() >= 1; }));
  fs::remove(exe);
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lk(mu);
    // A program that can't be started has no exit status, so its line lacks those words. That
    // tells it from the lines of the script that ran.
    return lines.size() >= 2 && lines.back().find("exit status") == std::string::npos;
  }));
  ctx.Cancel();
  t.join();
  std::lock_guard lk(mu);
  // A clean exit is reported as code -1 and lengthens the delay like a failure.
  EXPECT_EQ(lines[0], "mirvane-agent exited (code -1, exit status 0), starting again in 20ms");
  EXPECT_TRUE(lines.back().starts_with("mirvane-agent exited (code -1, ")) << lines.back();
}

TEST_F(Supervise, StoppingTheSupervisorEndsTheChild) {
  // The exec keeps the shell's pid, so the number written to the file is that of the sleeping
  // process itself.
  program("echo $$ > " + (tmp / "pid") + "\nexec sleep 60\n");
  base::Context ctx = base::Context::Background().WithCancel();
  auto t = start(ctx);
  int pid = 0;
  ASSERT_TRUE(testutil::eventually([&] {
    std::ifstream f(tmp / "pid");
    // The file may not exist yet or may still be empty; the read then fails and is tried again.
    return bool(f >> pid) && pid > 0;
  }));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(count(), 0u);  // not started again
  // The child has been reaped: its pid is gone.
  EXPECT_TRUE(testutil::eventually([&] { return ::kill(pid, 0) != 0; }));
}

}  // namespace
