// Starting the tray detached, and the one-per-session lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "platform/session_lock.h"
#include "support/helpers.h"
#include "tray/start_tray.h"

namespace {

using testutil::TempDir;

// The script writes back how it was called, and three things are read from that: the argument
// "tray", a session that is not the test's, and output sent to /dev/null.
TEST(StartTray, RunsTheExecutableWithTrayInASessionOfItsOwn) {
  TempDir dir;
  // The script reports its arguments, its session and where its output goes.
  const std::string out = dir / "out", script = dir / "fake-agent";
  {
    // Leaving this block flushes and closes the script; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream s(script);
    // Field 6 of /proc/PID/stat is the session ID, provided the script's name has no space to
    // shift the fields. The report is moved into place when complete, so the poll below cannot
    // read half of it.
    s << "#!/bin/sh\n"
         "echo \"$*|$(cut -d' ' -f6 /proc/$$/stat)|$(readlink /proc/$$/fd/1)\" > "
      << out
      << ".tmp\n"
         "mv "
      << out << ".tmp " << out << "\n";
  }
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  ASSERT_TRUE(tray::startTray(script)) << "start";
  ASSERT_TRUE(testutil::eventually([&] { return ::access(out.c_str(), F_OK) == 0; }));
  auto text = base::ReadFile(out);
  ASSERT_TRUE(text);
  // The next two checks fix the text before and after the session ID, so a difference here can
  // only mean another session.
  EXPECT_NE(*text, "tray|" + std::to_string(::getsid(0)) + "|/dev/null\n");
  EXPECT_TRUE(text->starts_with("tray|")) << *text;
  EXPECT_TRUE(text->ends_with("|/dev/null\n")) << *text;
}

TEST(StartTray, MissingExecutableFails) {
  TempDir dir;
  auto st = tray::startTray(dir / "nothing-here");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("nothing-here"), std::string::npos) << st.error().Text();
}

TEST(SessionLock, OneHolderAtATimeUntilReleased) {
  TempDir dir;
  auto first = platform::SessionLock::Acquire(dir.path(), "mirvane-tray.lock");
  ASSERT_TRUE(first);
  // The outer value tells whether the lock file could be used, the inner one whether this caller
  // got the lock. A lock held elsewhere is therefore a success with an empty inner value.
  ASSERT_TRUE(*first);
  // flock locks belong to the open file, so a second open in this process meets the first.
  auto second = platform::SessionLock::Acquire(dir.path(), "mirvane-tray.lock");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mirvane-tray.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  (*first)->Release();
  auto third = platform::SessionLock::Acquire(dir.path(), "mirvane-tray.lock");
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(SessionLock, UnusableDirectoryFails) {
  TempDir dir;
  auto lock = platform::SessionLock::Acquire(dir / "missing", "mirvane-tray.lock");
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().Text().find("missing/mirvane-tray.lock"), std::string::npos) << lock.error().Text();
}

TEST(SessionLock, RuntimeDirectoryComesFromTheSession) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // Copied before the variable changes, since getenv's pointer may not survive that.
  std::string saved = old ? old : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  auto none = platform::SessionRuntimeDir();
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  auto set = platform::SessionRuntimeDir();
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
  // The checks wait until the variable is restored: a failing ASSERT leaves the test at once and
  // would pass the changed value on to later tests.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("XDG_RUNTIME_DIR"), std::string::npos);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "/run/user/1000");
}

}  // namespace
