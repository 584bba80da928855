// The supervisor on Windows, with real programs: its delays and line, the child started by path
// each time (so a build swapped in is the next one), a child ended with the supervisor, and the
// job object that ends the agent when the supervisor itself is killed.
#include <windows.h>

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/watch.h"
#include "platform/process.h"
#include "support/fake_build.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool alive(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

// The processes of the program name whose parent is pid.
std::vector<DWORD> childrenOf(DWORD pid, const std::wstring& name) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ParentProcessID == pid && _wcsicmp(e.szExeFile, name.c_str()) == 0 && alive(e.th32ProcessID)) {
      out.push_back(e.th32ProcessID);
    }
  }
  CloseHandle(snap);
  return out;
}

class SuperviseOnWindows : public ::testing::Test {
 protected:
  testutil::TempDir tmp{"watch"};
  fs::path exe = fs::path(tmp.path()) / "mirvane-agent.exe";
  app::WatchPeriods p{.first = 10ms, .max = 40ms, .longRun = 60s};
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu

  // The build at exe from now on. The file of a running program cannot be replaced: a new one
  // waits for the moment between two starts.
  void program(const std::string& settings) {
    const fs::path next = tmp / "next.exe";
    testutil::makeFakeBuild(next, "log=" + (tmp / "starts") + "\n" + settings);
    ASSERT_TRUE(
        testutil::eventually([&] { return MoveFileExW(next.c_str(), exe.c_str(), MOVEFILE_REPLACE_EXISTING); }));
  }
  size_t count() {
    std::lock_guard lk(mu);
    return lines.size();
  }
  std::thread start(const base::Context& ctx) {
    return std::thread([this, ctx] {
      app::supervise(ctx, exe.string(), {"-data", "C:\\d"}, p, [this](const std::string& l) {
        std::lock_guard lk(mu);
        lines.push_back(l);
      });
    });
  }
};

TEST_F(SuperviseOnWindows, QuickFailuresWaitLongerAndAnUpdateRestartDoesNot) {
  program("exit=1");
  base::Context ctx = base::Context::Background().WithCancel();
  auto t = start(ctx);
  ASSERT_TRUE(testutil::eventually([&] { return count() >= 3; }));
  program("exit=3");
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lk(mu);
    return lines.back().find("code 3") != std::string::npos;
  }));
  ctx.Cancel();
  t.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(lines[0], "mirvane-agent exited (code 1, exit status 1), starting again in 20ms");
  EXPECT_EQ(lines[1], "mirvane-agent exited (code 1, exit status 1), starting again in 40ms");
  EXPECT_EQ(lines[2], "mirvane-agent exited (code 1, exit status 1), starting again in 40ms");
  EXPECT_EQ(lines.back(), "mirvane-agent exited (code 3, exit status 3), starting again in 10ms");
  std::ifstream f(tmp / "starts");
  std::string first;
  std::getline(f, first);
  EXPECT_EQ(first, "run -data C:\\d");
}

TEST_F(SuperviseOnWindows, ACleanEndAndAMissingProgramCountAsQuickFailures) {
  program("exit=0");
  base::Context ctx = base::Context::Background().WithCancel();
  auto t = start(ctx);
  ASSERT_TRUE(testutil::eventually([&] { return count() >= 1; }));
  ASSERT_TRUE(testutil::eventually([&] { return DeleteFileW(exe.c_str()) != 0; }));
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lk(mu);
    return lines.back().find("exit status") == std::string::npos;
  }));
  ctx.Cancel();
  t.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(lines[0], "mirvane-agent exited (code -1, exit status 0), starting again in 20ms");
  EXPECT_TRUE(lines.back().starts_with("mirvane-agent exited (code -1, ")) << lines.back();
}

TEST_F(SuperviseOnWindows, StoppingTheSupervisorEndsTheChild) {
  program("wait=1\npid=" + (tmp / "pid"));
  base::Context ctx = base::Context::Background().WithCancel();
  auto t = start(ctx);
  DWORD pid = 0;
  ASSERT_TRUE(testutil::eventually([&] {
    std::ifstream f(tmp / "pid");
    return bool(f >> pid) && pid > 0;
  }));
  ctx.Cancel();
  t.join();
  EXPECT_EQ(count(), 0u);  // not started again
  EXPECT_TRUE(testutil::eventually([&] { return !alive(pid); }));
}

// `mirvane-agent.exe watch` killed outright, as the Task Manager would: its agent goes with it,
// through the job object that only the supervisor held.
TEST(WatchOnWindows, AKilledSupervisorTakesItsAgentWithIt) {
  testutil::TempDir tmp{"watch-job"};
  const fs::path self = *platform::ExecutablePath();
  const fs::path agentExe = self.parent_path() / "mirvane-agent-test.exe";
  auto sup = platform::Process::Start(
      agentExe.string(), {"watch", "-data", tmp.path(), "-server", "http://127.0.0.1:9", "-mpv", tmp / "no-mpv.exe"},
      {.nullStdout = true, .nullStderr = true});
  ASSERT_TRUE(sup) << sup.error().Text();
  // The agent has started when its log appears.
  ASSERT_TRUE(testutil::eventually([&] { return fs::exists(tmp / "agent.log"); }, 60s));
  std::vector<DWORD> agents;
  ASSERT_TRUE(testutil::eventually(
      [&] { return !(agents = childrenOf(DWORD((*sup)->Pid()), agentExe.filename().wstring())).empty(); }, 60s));
  ASSERT_TRUE((*sup)->Kill());
  (*sup)->Wait();
  for (DWORD a : agents) EXPECT_TRUE(testutil::eventually([&] { return !alive(a); }, 30s)) << a;
}

}  // namespace
