/*
 * Table tests for the command line: which argument is the word, where flag parsing stops, how
 * values and errors read, and the layout of the usage text. ParseCommandLine gets the arguments
 * without the program name and returns an outcome, an error text and the parsed line. Syntax and
 * messages follow Go's flag package.
 */
#include <gtest/gtest.h>

#include "app/flags.h"
#include "base/text.h"

using app::ParseCommandLine;
using app::ParseOutcome;

// No arguments mean `setup`; a first argument that is a flag leaves the word as `run`. Case is
// kept. Flags end at `--` or at the first argument that is not one, such as `extra`, so `/b` is
// not taken.
TEST(CommandLine, WordRule) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
    std::string data;
  } cases[] = {
      {{}, "setup", app::DefaultDataDir()},
      {{"-data", "/x"}, "run", "/x"},
      {{"version"}, "version", app::DefaultDataDir()},
      {{"install", "-data=/y"}, "install", "/y"},
      {{"run", "--data", "/z"}, "run", "/z"},
      // An empty first argument is not a word, and it stops flag parsing.
      {{"", "-data", "/ignored"}, "run", app::DefaultDataDir()},
      {{"run", "-data", "/a", "extra", "-data", "/b"}, "run", "/a"},
      {{"run", "--", "-data", "/b"}, "run", app::DefaultDataDir()},
      {{"Run"}, "Run", app::DefaultDataDir()},
  };
  for (auto& c : cases) {
    auto r = ParseCommandLine(c.args);
    ASSERT_EQ(r.outcome, ParseOutcome::Ok) << r.error;
    EXPECT_EQ(r.line.word, c.word);
    EXPECT_EQ(r.line.flags.data, c.data);
  }
}

TEST(CommandLine, FlagsKeepValuesThatLookLikeFlags) {
  // The argument after `-mpv-args` is its value, even though it starts with dashes.
  auto r = ParseCommandLine({"install", "-mpv-args", "--audio-device=alsa/hw:1 --no-video", "-server=https://s/"});
  ASSERT_EQ(r.outcome, ParseOutcome::Ok);
  EXPECT_EQ(r.line.flags.mpvArgs, "--audio-device=alsa/hw:1 --no-video");
  EXPECT_EQ(r.line.flags.server, "https://s/");
  EXPECT_EQ(app::SplitFields("  --a \t --b\n"), (std::vector<std::string>{"--a", "--b"}));
  // `afterWord` holds the raw arguments in order, `-x` included.
  auto w = ParseCommandLine({"watch", "-data", "/d", "-x"});
  EXPECT_EQ(w.line.afterWord, (std::vector<std::string>{"-data", "/d", "-x"}));
}

// A name may have one or two dashes; a third, or an empty name before `=`, is bad syntax. Help
// carries no error text.
TEST(CommandLine, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
    std::string error;
  } cases[] = {
      {{"-nosuchflag"}, ParseOutcome::Error, "flag provided but not defined: -nosuchflag"},
      {{"run", "-data"}, ParseOutcome::Error, "flag needs an argument: -data"},
      {{"---data", "x"}, ParseOutcome::Error, "bad flag syntax: ---data"},
      {{"-=x"}, ParseOutcome::Error, "bad flag syntax: -=x"},
      {{"-h"}, ParseOutcome::Help, ""},
      {{"status", "--help"}, ParseOutcome::Help, ""},
  };
  for (auto& c : cases) {
    auto r = ParseCommandLine(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << c.args[0];
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(CommandLine, UsageListsEveryFlagWithHelpAndDefault) {
  std::string u = app::Usage();
  EXPECT_EQ(u.rfind("Usage of agent:\n", 0), 0u);
  // Quoted as Go quotes it: a Windows path's backslashes are doubled.
  EXPECT_NE(
      u.find("  -data string\n    \tstate and log directory (default " + base::Quote(app::DefaultDataDir()) + ")\n"),
      std::string::npos);
  EXPECT_NE(u.find("  -mpv string\n    \tmpv executable (default \"mpv\")\n"), std::string::npos);
  EXPECT_NE(u.find("  -mpv-args string\n    \textra mpv arguments, e.g. \"--audio-device=alsa/hw:1\"\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -server string\n    \tbootstrap URL (default \"https://"), std::string::npos);
  EXPECT_NE(u.find("  -svg string\n    \tplan: draw the timeline into this SVG file"), std::string::npos);
}

#ifndef _WIN32  // Linux's default and environment calls
TEST(CommandLine, DataDefaultFollowsProgramData) {
  setenv("ProgramData", "/srv/pd/", 1);
  EXPECT_EQ(app::DefaultDataDir(), "/srv/pd/Mirvane");
  // The environment belongs to the whole test process, and other tests call DefaultDataDir, so the
  // variable must not stay set.
  unsetenv("ProgramData");
  EXPECT_EQ(app::DefaultDataDir(), "/var/lib/Mirvane");
}
#endif
