// Child processes: start, exit status, kill, waits with a deadline, the search path, and that a
// child never outlives its parent, even when the thread that started it is long gone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/helpers.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

bool alive(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, comm, state;
  if (!(f >> pidText >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

using testutil::eventually;

// Signals sent to pid that it has not yet acted on, of the thread or the whole process.
bool signalPending(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) && std::stoull(line.substr(7), nullptr, 16) != 0)
      return true;
  }
  return false;
}

// When started with this variable, the test program is the middle process of the orphan test:
// it starts "sleep" from a thread that then ends, writes the pid once the system is done with that
// thread, and waits to be killed.
const char* kMiddle = "MIRVANE_PROCESS_TEST_MIDDLE";
[[maybe_unused]] const bool middleMode = [] {
  const char* out = getenv(kMiddle);
  if (!out) return false;
  std::shared_ptr<Process> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = gettid();
    child = *Process::Start("sleep", {"600"});
  }).join();
  // The join returns while the thread is still ending. Its task is gone only after the system has
  // signalled the children it leaves: from then on the child's fate is decided.
  const std::string task = "/proc/self/task/" + std::to_string(starter);
  while (std::filesystem::exists(task)) std::this_thread::sleep_for(1ms);
  std::ofstream(out) << child->Pid() << "\n";
  pause();
  _exit(0);
}();

TEST(Process, ExitStatusAndWaits) {
  struct Case {
    std::string script;
    int status;
  };
  for (const auto& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -TERM $$", 128 + SIGTERM}}) {
    auto p = Process::Start("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ((*p)->Wait(), c.status) << c.script;
    EXPECT_TRUE((*p)->Exited());
    EXPECT_EQ((*p)->Wait(), c.status) << "a second wait gives the same status";
    EXPECT_TRUE((*p)->Kill()) << "killing an ended child is fine";
  }
}

TEST(Process, KillEndsAWaitOnAnotherThread) {
  auto p = Process::Start("sleep", {"600"});
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_FALSE((*p)->WaitFor(30ms).has_value());
  EXPECT_FALSE((*p)->Exited());
  std::optional<int> seen;
  std::thread waiter([&] { seen = (*p)->Wait(); });
  ASSERT_TRUE((*p)->Kill());
  waiter.join();
  EXPECT_EQ(seen, 128 + SIGKILL);
  EXPECT_EQ((*p)->WaitFor(1s), 128 + SIGKILL);
}

TEST(Process, StartFailures) {
  auto missing = Process::Start("/nonexistent/prog", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
  auto notFound = Process::Start("no-such-program-anywhere", {});
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().Text(), "\"no-such-program-anywhere\": executable file not found in PATH");
}

TEST(Process, ChildDiesWithItsParentNotWithTheStartingThread) {
  testutil::TempDir tmp("mvproc");
  const std::string pidFile = tmp / "pid";
  auto self = ExecutablePath();
  ASSERT_TRUE(self) << self.error().Text();
  setenv(kMiddle, pidFile.c_str(), 1);
  auto middle = Process::Start(*self, {});
  unsetenv(kMiddle);
  ASSERT_TRUE(middle) << middle.error().Text();

  int grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(pidFile);
    return bool(f >> grandchild);
  }));
  EXPECT_TRUE(alive(grandchild) && !signalPending(grandchild)) << "the starting thread ended, the process did not";
  ASSERT_TRUE((*middle)->Kill());
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); })) << "orphaned child still runs";
}

TEST(LookPath, FindsExecutablesOnlyInAbsoluteEntries) {
  testutil::TempDir tmp("mvpath");
  const std::string dir = tmp.path();
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b/tool");  // a directory is no program
  std::ofstream(dir + "/a/plain") << "data";
  std::ofstream(dir + "/b/plain") << "#!/bin/sh\n";
  chmod((dir + "/b/plain").c_str(), 0755);

  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", (".:" + dir + "/b:" + dir + "/a:relative").c_str(), 1);
  auto plain = LookPath("plain");
  auto tool = LookPath("tool");
  setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(*plain, dir + "/b/plain") << "the non-executable file earlier on the path is skipped";
  EXPECT_FALSE(tool);
  EXPECT_EQ(*LookPath(dir + "/b/plain"), dir + "/b/plain");
  EXPECT_FALSE(LookPath(dir + "/a/plain"));
  EXPECT_FALSE(LookPath(dir + "/b/tool"));
}

TEST(ExecutablePath, IsThisProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(std::filesystem::path(*p).filename(), "platform_test");
}

TEST(Paths, VariableWhenSetElseTheUsualPlace) {
  struct Case {
    const char* var;
    std::string (*dir)();
    const char* fallback;
  };
  for (const auto& c :
       {Case{"ProgramFiles", ProgramFilesDir, "/opt"}, Case{"ProgramData", ProgramDataDir, "/var/lib"}}) {
    const char* old = getenv(c.var);
    const std::string saved = old ? old : "";
    setenv(c.var, "/srv/x", 1);
    EXPECT_EQ(c.dir(), "/srv/x");
    unsetenv(c.var);
    EXPECT_EQ(c.dir(), c.fallback);
    if (old) setenv(c.var, saved.c_str(), 1);
  }
  const char* oldLocalRaw = getenv("LOCALAPPDATA");
  const std::optional<std::string> oldLocal = oldLocalRaw ? std::optional<std::string>(oldLocalRaw) : std::nullopt;
  const char* oldXdg = getenv("XDG_DATA_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  unsetenv("LOCALAPPDATA");
  setenv("XDG_DATA_HOME", "/home/u/.data", 1);
  EXPECT_EQ(LocalAppDataDir(), "/home/u/.data");
  unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(LocalAppDataDir().ends_with("/.local/share"));
  if (oldXdg) setenv("XDG_DATA_HOME", savedXdg.c_str(), 1);
  if (oldLocal) setenv("LOCALAPPDATA", oldLocal->c_str(), 1);
}

}  // namespace
}  // namespace platform
