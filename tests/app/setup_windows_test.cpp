// The Windows wizard's own pieces: the language of its texts, its texts, and the elevation it asks
// for (a stand-in for the shell's "runas", which Wine does not show). The wizard itself runs in a
// terminal under Wine (tests/e2e/wine_service_test.cpp).
#include <gtest/gtest.h>

#include <sstream>

#include "app/setup.h"

namespace {

using app::setupTexts;

// Only the first entry of the list decides, and its region part is dropped: "uk-UA" gives uk. An
// unsupported first language gives English even when a supported one follows, as with be-BY before
// ru-RU. An empty list gives English too.
TEST(SetupLanguage, TheFirstPreferredLanguageChooses) {
  struct Case {
    std::vector<std::string> preferred;
    std::string_view want;
  };
  const Case cases[] = {
      {{"uk-UA"}, "uk"},          {{"ru-RU", "uk-UA"}, "ru"},
      {{"en-US", "uk-UA"}, "en"}, {{"uk"}, "uk"},
      {{"de-DE"}, "en"},          {{}, "en"},
      {{"be-BY", "ru-RU"}, "en"}, {{"ru"}, "ru"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::setupLanguage(c.preferred), c.want) << testing::PrintToString(c.preferred);
}

TEST(SetupTexts, NameWindowsAndItsPathsInEveryLanguage) {
  for (std::string_view lang : {"uk", "ru", "en"}) {
    const auto& t = setupTexts(lang);
    EXPECT_EQ(t.size(), 18u) << lang;
    // The searched text includes the full stop, and the ellipsis in the next check, so a longer
    // path that merely begins the same way does not match.
    EXPECT_NE(t.at("removed").find("C:\\ProgramData\\Mirvane."), std::string::npos) << lang;
    EXPECT_NE(t.at("copying").find("C:\\Program Files\\Mirvane…"), std::string::npos) << lang;
    EXPECT_NE(t.at("mode_service").find("Windows"), std::string::npos) << lang;
  }
  EXPECT_EQ(setupTexts("en").at("mode_session"), "sound and screens: in the user's session (set up automatic log-on)");
  EXPECT_EQ(setupTexts("uk").at("need_admin"),
            "Потрібні права адміністратора: запустіть ще раз і погодьтеся у вікні Windows.");
  EXPECT_EQ(setupTexts("ru").at("code"), "КОД ПОДКЛЮЧЕНИЯ:");
  // The extra texts are picked by the map passed in, so they follow its language without being
  // told it again.
  EXPECT_EQ(app::setupExtras(setupTexts("uk")).at("paired_now"), "Плеєр підключено, він працює. Вікно можна закрити.");
}

// The server address passed in does not reach the elevated command: it consists of the program and
// "setup" alone. A result of 0 counts as accepted, so no advice is printed.
TEST(Elevate, AsksForTheWizardAloneWithAdministratorRights) {
  std::istringstream in("\n");
  std::ostringstream out;
  app::SetupIO io{in, out};
  std::vector<std::vector<std::string>> asked;
  app::elevate(setupTexts("en"), io, R"(C:\Users\kasa\Downloads\mirvane-agent.exe)", "https://other.example",
               [&](const std::vector<std::string>& argv) -> base::Result<int> {
                 asked.push_back(argv);
                 return 0;
               });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (std::vector<std::string>{R"(C:\Users\kasa\Downloads\mirvane-agent.exe)", "setup"}));
  EXPECT_EQ(out.str(), "");
}

// An error from the start leads to the advice, and the error's own text is not shown: the output
// must match exactly. The second input line proves that the pause takes one line and leaves the
// rest unread.
TEST(Elevate, ADeclinedPromptSaysSoAndWaitsForEnter) {
  std::istringstream in("\nleft\n");
  std::ostringstream out;
  app::SetupIO io{in, out};
  app::elevate(setupTexts("ru"), io, "mirvane-agent.exe", "", [](const std::vector<std::string>&) -> base::Result<int> {
    return base::Error("start mirvane-agent.exe elevated: The operation was canceled by the user.");
  });
  EXPECT_EQ(out.str(), setupTexts("ru").at("need_admin") + "\n\n  Enter…");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "left");  // one line read, no more
}

}  // namespace
