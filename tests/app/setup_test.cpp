#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/setup.h"
#include "support/helpers.h"
#include "tray/tray_core.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SetupTexts, EveryLanguageHasTheSameEighteenKeys) {
  const auto& en = app::setupTexts("en");
  EXPECT_EQ(en.size(), 18u);
  for (const char* lang : {"uk", "ru"}) {
    const auto& t = app::setupTexts(lang);
    ASSERT_EQ(t.size(), en.size()) << lang;
    for (const auto& [k, v] : en) EXPECT_TRUE(t.count(k)) << lang << " " << k;
  }
  EXPECT_EQ(app::setupTexts("uk").at("choose"), "Оберіть");
  EXPECT_EQ(app::setupTexts("ru").at("bad_choice"), "нужно 1, 2 или 3");
  EXPECT_EQ(app::setupTexts("de").at("code"), "PAIRING CODE:");
}

TEST(SetupChoice, AnswerTable) {
  const auto& t = app::setupTexts("en");
  struct Case {
    std::optional<std::string> line;
    char def;
    char want;  // 0: bad_choice
  } cases[] = {
      {"", '1', '1'},    {"", '2', '2'}, {"  \t", '2', '2'},     {"1", '2', '1'}, {"2\r", '1', '2'},
      {" 3 ", '1', '3'}, {"4", '1', 0},  {"0", '1', 0},          {"12", '1', 0},  {"x", '1', 0},
      {"1 2", '1', 0},   {"２", '1', 0}, {std::nullopt, '1', 0},
  };
  for (const auto& c : cases) {
    auto r = app::parseChoice(c.line, c.def, t);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.line.value_or("<eof>");
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.line.value_or("<eof>");
      EXPECT_EQ(r.error().Text(), "1, 2 or 3 expected");
    }
  }
}

TEST(SetupSpaced, OneSpaceBetweenCharacters) {
  EXPECT_EQ(app::spaced("482913"), "4 8 2 9 1 3");
  EXPECT_EQ(app::spaced("482913").size(), 11u);
  EXPECT_EQ(app::spaced("КОД"), "К О Д");
  EXPECT_EQ(app::spaced("A"), "A");
  EXPECT_EQ(app::spaced(""), "");
}

namespace {

struct CodeWaitFixture {
  testutil::TempDir dir{"codewait"};
  std::ostringstream out;
  int asked = 0;
  std::optional<tray::TrayStatus> status;

  void code(const std::string& text) { std::ofstream(dir / "pairing-code.txt") << text; }
  std::string run() {
    app::CodeWait w{.every = 1ms, .attempts = 30, .offlineFrom = 20};
    app::waitForCode(app::setupTexts("en"), out, dir.path(), "1.2.3", w, [this] {
      ++asked;
      return status;
    });
    return out.str();
  }
};

tray::TrayStatus agentStatus(const std::string& version, bool paired, bool online) {
  tray::TrayStatus s;
  s.version = version;
  s.paired = paired;
  s.online = online;
  return s;
}

}  // namespace

TEST(SetupCodeWait, ASixCharacterCodeIsShownSpacedBetweenItsTexts) {
  CodeWaitFixture f;
  f.code("482913\n");
  EXPECT_EQ(f.run(),
            "\n  PAIRING CODE:\n\n      4 8 2 9 1 3\n\n  "
            "Enter it in the admin: Players → Connect a player, and choose the zone.\n");
}

TEST(SetupCodeWait, WhatEndsTheWait) {
  struct Case {
    const char* name;
    std::optional<std::string> code;
    std::optional<tray::TrayStatus> status;
    std::string endsWith;
    int asked;
  } cases[] = {
      {"short code", "48291", std::nullopt, "did not answer within 40 seconds. Log:\n  ", 30},
      {"long code", "4829130", std::nullopt, "did not answer within 40 seconds. Log:\n  ", 30},
      {"paired and online", std::nullopt, agentStatus("1.2.3", true, true), "no code needed.\n", 1},
      {"paired, offline", std::nullopt, agentStatus("1.2.3", true, false), "(internet?). Log:\n  ", 21},
      {"an old agent", std::nullopt, agentStatus("1.0.0", true, true), "did not answer within 40 seconds. Log:\n  ",
       30},
      {"not paired yet", std::nullopt, agentStatus("1.2.3", false, true), "did not answer within 40 seconds. Log:\n  ",
       30},
  };
  for (const auto& c : cases) {
    CodeWaitFixture f;
    if (c.code) f.code(*c.code);
    f.status = c.status;
    std::string out = f.run();
    std::string tail = c.endsWith;
    if (tail.ends_with("  ")) tail += f.dir.path() + "/agent.log";
    EXPECT_TRUE(out.ends_with(tail + (c.endsWith.ends_with("  ") ? "\n" : ""))) << c.name << ": " << out;
    EXPECT_EQ(f.asked, c.asked) << c.name;
  }
}

TEST(SetupElevate, PkexecThenSudoThenTheAdvice) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> answers;  // nullopt: the program is missing
    std::vector<std::string> calls;
    bool advice;
  } cases[] = {
      {"pkexec runs it", {0}, {"pkexec /opt/x setup -server https://s"}, false},
      {"the wizard itself failed under pkexec", {1}, {"pkexec /opt/x setup -server https://s"}, false},
      {"pkexec dismissed, sudo accepted",
       {126, 0, 0},
       {"pkexec /opt/x setup -server https://s", "sudo -v", "sudo -- /opt/x setup -server https://s"},
       false},
      {"no pkexec, sudo refuses", {std::nullopt, 1}, {"pkexec /opt/x setup -server https://s", "sudo -v"}, true},
      {"neither", {std::nullopt, std::nullopt}, {"pkexec /opt/x setup -server https://s", "sudo -v"}, true},
  };
  for (const auto& c : cases) {
    std::istringstream in("\n");
    std::ostringstream out;
    app::SetupIO io{in, out};
    std::vector<std::string> calls;
    app::elevate(app::setupTexts("en"), io, "/opt/x", "https://s", [&](const std::vector<std::string>& argv) {
      std::string line;
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      auto a = c.answers.at(calls.size() - 1);
      if (!a) return base::Result<int>(base::Error("not found"));
      return base::Result<int>(*a);
    });
    EXPECT_EQ(calls, c.calls) << c.name;
    if (c.advice) {
      EXPECT_EQ(out.str(), app::setupTexts("en").at("need_admin") + "\n\n  Enter…") << c.name;
      EXPECT_TRUE(in.eof() || in.peek() == EOF) << c.name << ": the advice waits for Enter";
    } else {
      EXPECT_EQ(out.str(), "") << c.name;
    }
  }
}

TEST(SetupCopySelf, CopiesThroughNewAndLeavesItselfAlone) {
  testutil::TempDir d{"copyself"};
  std::ofstream(d / "self") << "build 2";
  std::ofstream(d / "installed") << "build 1";
  ASSERT_TRUE(app::copySelf(d / "self", d / "installed").has_value());
  std::ifstream f(d / "installed");
  std::string got((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, "build 2");
  EXPECT_FALSE(fs::exists(d / "installed.new"));
  EXPECT_EQ(fs::status(d / "installed").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // Run from the destination itself (also through another spelling of its path): nothing is done.
  auto before = fs::last_write_time(d / "installed");
  ASSERT_TRUE(app::copySelf(d / "installed", d.path() + "/./installed").has_value());
  EXPECT_EQ(fs::last_write_time(d / "installed"), before);
  EXPECT_FALSE(fs::exists(d / "installed.new"));

  // A destination that cannot be written fails with the reason.
  std::ofstream(d / "file") << "x";
  auto st = app::copySelf(d / "self", d / "file/installed");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Text().find("file/installed.new"), std::string::npos) << st.error().Text();
}
