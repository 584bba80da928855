// The small Windows backends: well-known directories, the host's name, and the log file, which
// must move aside while it is open.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/log_file.h"
#include "platform/paths.h"
#include "platform/session_lock.h"
#include "platform/stop_signal.h"
#include "platform/windows/wide.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;

// Sets a variable for the scope, restoring the old value (or its absence) afterwards. In UTF-16,
// as the backends read it: the narrow calls would pass the text through the ANSI code page.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(platform::windows::Wide(name)) {
    if (const wchar_t* old = _wgetenv(name_.c_str())) old_ = old;
    set(value ? std::optional(platform::windows::Wide(*value)) : std::nullopt);
  }
  ~EnvVar() { set(old_); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  void set(const std::optional<std::wstring>& v) { _wputenv_s(name_.c_str(), v ? v->c_str() : L""); }
  std::wstring name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsSystem, KnownDirectoriesFromTheEnvironmentOrTheSystem) {
  struct Case {
    const char* variable;
    std::string (*dir)();
  } cases[] = {
      {"ProgramFiles", platform::ProgramFilesDir},
      {"ProgramData", platform::ProgramDataDir},
      {"LOCALAPPDATA", platform::LocalAppDataDir},
  };
  for (const auto& c : cases) {
    {
      EnvVar set(c.variable, "D:\\Somewhere \xc3\xa9lse");
      EXPECT_EQ(c.dir(), "D:\\Somewhere \xc3\xa9lse") << c.variable;
    }
    EnvVar unset(c.variable, std::nullopt);
    std::string fallback = c.dir();
    EXPECT_TRUE(fs::path(fallback).is_absolute()) << c.variable << ": " << fallback;
  }
  EXPECT_FALSE(platform::HostName().empty());
}

TEST(WindowsSystem, TheLogMovesAsideWhileOpen) {
  testutil::TempDir tmp;
  {
    auto w = platform::LogFileWriter(tmp / "bounded.log", 10);
    ASSERT_TRUE(w) << w.error().Text();
    for (const char* line : {"aaaa\n", "bbbb\n", "cccc\n", "dddd\n", "eeeeeeeeeeeeeeee\n", "f\n"})
      EXPECT_TRUE((*w)(line));
  }
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log.1"), "eeeeeeeeeeeeeeee\n");
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log"), "f\n");
  {
    auto w = platform::LogFileWriter(tmp / "bounded.log", 1);
    ASSERT_TRUE(w);
    EXPECT_TRUE((*w)("g\n"));
  }
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log.1"), "f\n");
  EXPECT_EQ(testutil::slurp(tmp / "bounded.log"), "g\n");
}

TEST(WindowsSystem, OneSessionLockPerNameAndDirectory) {
  testutil::TempDir a, b;
  auto first = platform::SessionLock::Acquire(a.path(), "x.lock");
  ASSERT_TRUE(first && *first) << (first ? "held by another" : first.error().Text());
  auto second = platform::SessionLock::Acquire(a.path(), "x.lock");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "held already";
  // Another directory or name is another lock; a path's separators do not matter.
  EXPECT_TRUE(*platform::SessionLock::Acquire(b.path(), "x.lock"));
  EXPECT_TRUE(*platform::SessionLock::Acquire(a.path(), "y.lock"));
  std::string backslashed = a.path();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  EXPECT_FALSE(*platform::SessionLock::Acquire(backslashed, "x.lock"));
  // Let go on another thread than the one that took it.
  std::thread([&] { (*first)->Release(); }).join();
  EXPECT_TRUE(*platform::SessionLock::Acquire(a.path(), "x.lock"));
  auto dir = platform::SessionRuntimeDir();
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_TRUE(fs::path(*dir).is_absolute());
  // The tray's, in the session's own directory, is the mutex of that plain name.
  auto tray = platform::SessionLock::Acquire(*dir, platform::kTrayLockName);
  ASSERT_TRUE(tray && *tray);
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\MirvaneTray");
  EXPECT_NE(h, nullptr);
  if (h) CloseHandle(h);
}

TEST(WindowsSystem, StopRequestEndsTheWaitAndStays) {
  platform::BlockStopSignals();
  auto waiting = std::async(std::launch::async, [] { platform::WaitForStopSignal(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  platform::RaiseStopSignal();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // A later wait (the host's, after the agent stopped on its own) returns at once.
  auto again = std::async(std::launch::async, [] { platform::WaitForStopSignal(); });
  EXPECT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

}  // namespace
