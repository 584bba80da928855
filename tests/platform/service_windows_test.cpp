// What the service definition becomes in Windows' service manager; the service manager itself is
// exercised in a Wine prefix of its own (tests/e2e/wine_service_test.cpp).
#include <gtest/gtest.h>
#include <shellapi.h>

#include "platform/windows/service_config.h"

namespace {

using platform::ServiceConfig;
using platform::windows::RecoveryOf;
using platform::windows::ServiceCommandLine;
using platform::windows::Wide;

// Splits with Windows' own parser, so the tests compare what a program would receive, not one
// particular way of quoting.
std::vector<std::string> split(const std::string& line) {
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(Wide(line).c_str(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(platform::windows::Narrow(argv[i]));
  // The array and its strings are one block, freed once, after the copies are made.
  LocalFree(argv);
  return out;
}

// A round trip through quoting and parsing. The hard cases are blanks, quotes inside an argument
// and an empty last argument, which vanishes unless it is written as a pair of quotes.
TEST(ServiceCommandLine, GivesBackEveryArgumentWhole) {
  ServiceConfig c;
  c.executable = R"(C:\Program Files\Mirvane\mirvane-agent.exe)";
  c.arguments = {"run",
                 "-data",
                 R"(C:\ProgramData\Mirvane)",
                 "-mpv",
                 R"(C:\Program Files\Mirvane\mpv\mpv.exe)",
                 "-mpv-args",
                 "--volume=50 \"--title=a b\"",
                 "-x",
                 ""};
  const std::string line = ServiceCommandLine(c);
  // The executable is quoted, while a word without blanks, such as run, stays bare.
  EXPECT_TRUE(line.starts_with("\"" + c.executable + "\" run ")) << line;
  std::vector<std::string> want = {c.executable};
  want.insert(want.end(), c.arguments.begin(), c.arguments.end());
  EXPECT_EQ(split(line), want);
}

// Without arguments the line ends at the closing quote, with no blank after it.
TEST(ServiceCommandLine, QuotesAnExecutableWithoutBlanksToo) {
  ServiceConfig c;
  c.executable = R"(C:\Mirvane\mirvane-agent.exe)";
  EXPECT_EQ(ServiceCommandLine(c), "\"C:\\Mirvane\\mirvane-agent.exe\"");
}

// Rows with ok false must be refused, not replaced by defaults. The delay is a duration, so 1m30s
// is 60000 + 30000 = 90000 ms; the reset period is a bare number of seconds, so 10m is an error
// there. An absent OnFailure means no restart.
TEST(RecoveryOf, ReadsTheOptionsOfTheDefinition) {
  struct Case {
    std::map<std::string, std::string> options;
    bool ok;
    bool restart;
    long long delayMs;
    long long resetSeconds;
  };
  const Case cases[] = {
      {{{"OnFailure", "restart"}, {"OnFailureDelayDuration", "2s"}, {"OnFailureResetPeriod", "600"}},
       true,
       true,
       2000,
       600},
      {{{"OnFailure", "restart"}, {"OnFailureDelayDuration", "1m30s"}}, true, true, 90000, 0},
      {{}, true, false, 0, 0},
      {{{"OnFailure", "noaction"}}, true, false, 0, 0},
      {{{"OnFailure", "reboot"}}, false, false, 0, 0},
      {{{"OnFailure", "restart"}, {"OnFailureDelayDuration", "soon"}}, false, false, 0, 0},
      {{{"OnFailure", "restart"}, {"OnFailureResetPeriod", "10m"}}, false, false, 0, 0},
      {{{"OnFailure", "restart"}, {"OnFailureResetPeriod", "-1"}}, false, false, 0, 0},
  };
  for (const auto& tc : cases) {
    ServiceConfig c;
    c.options = tc.options;
    auto r = RecoveryOf(c);
    // A mismatch ends the test here, so the next line skips only rows that were meant to fail.
    ASSERT_EQ(bool(r), tc.ok) << (r ? "" : r.error().Text());
    if (!r) continue;
    EXPECT_EQ(r->restart, tc.restart);
    EXPECT_EQ(r->delay.count(), tc.delayMs);
    EXPECT_EQ(r->resetPeriod.count(), tc.resetSeconds);
  }
}

TEST(SystemError, SaysWhatFailedAndTheSystemsText) {
  const std::string text = platform::windows::SystemError("open service x", ERROR_ACCESS_DENIED).Text();
  EXPECT_TRUE(text.starts_with("open service x: ")) << text;
  // The system's text depends on its language, so only its presence is checked.
  EXPECT_GT(text.size(), std::string("open service x: ").size());
}

}  // namespace
