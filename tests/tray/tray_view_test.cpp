/*
 * Checks the tray's logic without a screen or an agent. Status JSON goes through `decode` and
 * `view`, which fix the language, the clock and the zone so that the expected texts are the same
 * on every machine. The later tests cover request bodies, failure texts, the relaunch rule and the
 * choice and completeness of the languages.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include <map>

#include "tray/tray_core.h"

namespace {

using namespace tray;

const TrayTexts& en = trayTexts("en");

// Dereferences without a check, so pass only well-formed timestamps.
base::Time at(const char* s) { return *base::ParseRFC3339(s); }
// The mute times in the tables are before or after this moment, which decides whether they still
// count.
const base::Time kNow = at("2026-03-10T10:00:00Z");

// A body that cannot be decoded fails the test but still yields a default status, so the caller
// goes on without dereferencing an empty result.
TrayStatus decode(const std::string& body) {
  auto s = decodeTrayStatus(body);
  EXPECT_TRUE(s) << body;
  return s ? *s : TrayStatus{};
}

TrayView view(const std::string& body) { return trayView(en, decode(body), kNow, base::UTCZone()); }

TEST(TrayView, StateTextAndColourRules) {
  const std::string paired =
      R"("paired": true, "online": true, "version": "1.2", "staff": {"volume": true, "skip": false, "mute_max_minutes": 15})";
  struct Case {
    const char* name;
    std::string body;
    Colour colour;
    std::string line1, line3;
  } cases[] = {
      {"on schedule", "{" + paired + R"(, "outputs": [{"kind": "audio", "mode": "music"}]})", kGreen, "On schedule",
       "Connected to the server"},
      {"closed", "{" + paired + R"(, "outputs": [{"mode": "closed"}]})", kGreen, "Outside opening hours",
       "Connected to the server"},
      {"idle then closed", "{" + paired + R"(, "outputs": [{"mode": "idle"}, {"mode": "closed"}]})", kRed,
       "Silence during opening hours", "Connected to the server"},
      {"closed then idle", "{" + paired + R"(, "outputs": [{"mode": "closed"}, {"mode": "idle"}]})", kRed,
       "Silence during opening hours", "Connected to the server"},
      {"emergency then closed", "{" + paired + R"(, "outputs": [{"mode": "emergency"}, {"mode": "closed"}]})", kAmber,
       "Emergency playlist", "Connected to the server"},
      {"muted", "{" + paired + R"(, "muted_until": "2026-03-10T10:15:00Z"})", kAmber, "Muted until 10:15",
       "Connected to the server"},
      {"mute in the past", "{" + paired + R"(, "muted_until": "2026-03-10T09:59:59Z"})", kGreen, "On schedule",
       "Connected to the server"},
      {"muted and not paired", R"({"paired": false, "online": true, "muted_until": "2026-03-10T11:00:00Z"})", kAmber,
       "Not paired", "Connected to the server"},
      {"pairing code while paired", "{" + paired + R"(, "pairing_code": "123-456"})", kAmber, "Not paired",
       "Connected to the server"},
      {"offline with emergency", R"({"paired": true, "online": false, "outputs": [{"mode": "emergency"}]})", kAmber,
       "Emergency playlist", "Offline (playing the stored schedule)"},
      {"offline keeps red", R"({"paired": true, "online": false, "outputs": [{"mode": "idle"}]})", kRed,
       "Silence during opening hours", "Offline (playing the stored schedule)"},
      {"downloads", "{" + paired + R"(, "downloads": {"queued": 3, "failed": 1}})", kGreen, "On schedule",
       "Connected to the server · downloading 3 files"},
      {"nothing queued", "{" + paired + R"(, "downloads": {"queued": 0}})", kGreen, "On schedule",
       "Connected to the server"},
      {"wrongly typed keys", R"({"paired": "yes", "online": 1, "outputs": {"mode": "idle"}, "staff": []})", kAmber,
       "Not paired", "Offline (playing the stored schedule)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrayView v = view(c.body);
    EXPECT_EQ(v.colour, c.colour);
    EXPECT_EQ(v.line1, c.line1);
    EXPECT_EQ(v.line3, c.line3);
    // Even the row with wrongly typed keys is a JSON object and so counts as a running player.
    // Only a missing status hides the lines, as NoPlayerKeepsItems shows.
    EXPECT_TRUE(v.linesVisible);
    EXPECT_TRUE(v.itemsKnown);
  }
}

TEST(TrayView, NowTitleTooltipAndTechnicalLine) {
  // The title comes from the first audio output that has one: "Screen" is a display, the next
  // title is empty, so "Spring sale" is taken and "Later" is not reached. Its role goes in front,
  // in the menu line and the tooltip alike.
  TrayView v = view(R"({"paired": true, "online": true, "version": "1.2", "outputs": [
      {"kind": "display", "title": "Screen"}, {"kind": "audio", "title": ""},
      {"kind": "audio", "title": "Spring sale", "role": "ad"}, {"kind": "audio", "title": "Later"}]})");
  EXPECT_EQ(v.line2, "Now: ad: Spring sale");
  EXPECT_EQ(v.tooltip, "Mirvane — On schedule\nad: Spring sale");
  EXPECT_EQ(v.technical, "Version 1.2");

  v = view(R"({"paired": false, "pairing_code": "482-113", "online": true})");
  EXPECT_EQ(v.line2, "Now: —");
  // While a pairing code is open it takes the place of the version.
  EXPECT_EQ(v.technical, "Pairing code: 482-113");
}

TEST(TrayView, TooltipCutAt120Characters) {
  const std::string head = "Mirvane — On schedule\n";  // 22 characters
  for (size_t total : {119u, 120u, 121u, 130u}) {
    SCOPED_TRACE(total);
    // Gives titles of 97, 98, 99 and 108 characters, on both sides of the limit.
    std::string title(total - 22, 'y');
    std::string tip = trayTooltip("On schedule", title);
    if (total <= 120) {
      EXPECT_EQ(tip, head + title);
    } else {
      // A cut tooltip keeps 119 characters and adds the ellipsis as the 120th. With a total of
      // 121, the 99 letters of the title become 97.
      EXPECT_EQ(tip, head + std::string(119 - 22, 'y') + "…");
    }
  }
  // Characters, not bytes: a 15-character head and 105 Cyrillic letters are 120; one more is cut.
  std::string cyr;
  for (int i = 0; i < 105; ++i) cyr += "Ж";
  EXPECT_EQ(trayTooltip("Ефір", cyr), "Mirvane — Ефір\n" + cyr);
  // Each of these letters takes two bytes in UTF-8, so removing two bytes removes one letter: 15 +
  // 104 + the ellipsis is 120. A cut that counted bytes could split a letter.
  EXPECT_EQ(trayTooltip("Ефір", cyr + "Ж"), "Mirvane — Ефір\n" + cyr.substr(0, cyr.size() - 2) + "…");
}

TEST(TrayView, MenuItemStates) {
  TrayView v =
      view(R"({"paired": true, "online": true, "staff": {"volume": true, "skip": false, "mute_max_minutes": 15}})");
  EXPECT_TRUE(v.louderEnabled);
  EXPECT_TRUE(v.quieterEnabled);
  EXPECT_FALSE(v.skipEnabled);
  EXPECT_FALSE(v.muted);
  EXPECT_EQ(v.muteTitle, "Mute for 15 min");
  EXPECT_TRUE(v.muteEnabled);

  v = view(R"({"paired": true, "online": true, "staff": {"volume": false, "skip": true, "mute_max_minutes": 0}})");
  EXPECT_FALSE(v.louderEnabled);
  EXPECT_TRUE(v.skipEnabled);
  // The title shows the limit as it is, even 0; only the enabled flag says that muting is not
  // allowed.
  EXPECT_EQ(v.muteTitle, "Mute for 0 min");
  EXPECT_FALSE(v.muteEnabled);
  // The requested minutes do not fall below 1, unlike the title: a limit of 0 and a missing status
  // both give 1.
  EXPECT_EQ(muteMinutes(decode(R"({"staff": {"mute_max_minutes": 0}})")), 1);
  EXPECT_EQ(muteMinutes(decode(R"({"staff": {"mute_max_minutes": 30}})")), 30);
  EXPECT_EQ(muteMinutes(std::nullopt), 1);

  v = view(R"({"paired": true, "online": true, "muted_until": "2026-03-10T10:05:00Z"})");
  EXPECT_TRUE(v.muted);
}

TEST(TrayView, NoPlayerKeepsItems) {
  // No zone is passed, as nothing in this view shows a time.
  TrayView v = trayView(trayTexts("uk"), std::nullopt, kNow);
  EXPECT_EQ(v.colour, kGrey);
  EXPECT_EQ(v.line1, "Плеєр не запущено");
  EXPECT_EQ(v.tooltip, "Mirvane Player — Плеєр не запущено");
  EXPECT_FALSE(v.linesVisible);
  EXPECT_FALSE(v.itemsKnown);
  EXPECT_FALSE(decodeTrayStatus("<html>"));
  // Valid JSON is not enough: an array is refused just like a page of HTML.
  EXPECT_FALSE(decodeTrayStatus("[1]"));
}

TEST(TrayView, MutedTimeInTheLocalZone) {
  auto s = decode(R"({"paired": true, "online": true, "muted_until": "2026-03-10T10:07:00Z"})");
  auto kyiv = base::LoadZone("Europe/Kyiv");
  ASSERT_TRUE(kyiv);
  // Kyiv is two hours ahead of UTC on 10 March, before summer time begins, so 10:07 reads 12:07.
  EXPECT_EQ(trayView(en, s, kNow, *kyiv).line1, "Muted until 12:07");
}

TEST(TrayActions, BodiesAndFailures) {
  EXPECT_EQ(volumeBody(5), R"({"delta": 5})");
  EXPECT_EQ(volumeBody(-5), R"({"delta": -5})");
  EXPECT_EQ(muteBody(15), R"({"minutes": 15})");
  EXPECT_EQ(muteBody(0), R"({"minutes": 0})");
  // A 403 gets the fixed text and its own wording is dropped; other errors are appended after a
  // blank line so that the user can pass them on.
  EXPECT_EQ(failureText(en, base::Error("403 not allowed by the settings")), "Not allowed by the admin settings.");
  EXPECT_EQ(failureText(en, base::Error("500 boom")), "Could not do it.\n\n500 boom");
}

TEST(TrayActions, RelaunchOnlyOnceAndNeverInDev) {
  // The last argument says whether a relaunch was already tried, which stops two differing builds
  // from starting each other in turn.
  EXPECT_TRUE(wantsRelaunch("1.0", "1.1", false));
  EXPECT_FALSE(wantsRelaunch("1.0", "1.1", true));
  EXPECT_FALSE(wantsRelaunch("1.0", "1.0", false));
  // An empty version is unknown, not different.
  EXPECT_FALSE(wantsRelaunch("1.0", "", false));
  EXPECT_FALSE(wantsRelaunch("dev", "1.1", false));
}

TEST(TrayTexts, LanguageFromTheEnvironment) {
  // LANGUAGE is asked before LC_ALL, and LC_ALL and LC_MESSAGES each before LANG. An empty
  // LANGUAGE counts as unset, only the first entry of its list is taken here, and "C" falls back
  // to English.
  struct Case {
    std::map<std::string, std::string> env;
    const char* want;
  } cases[] = {
      {{}, "en"},
      {{{"LANG", "uk_UA.UTF-8"}}, "uk"},
      {{{"LANG", "ru_RU.UTF-8"}}, "ru"},
      {{{"LANG", "ru_RU.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_ALL", "uk_UA.UTF-8"}}, "uk"},
      {{{"LC_ALL", "ru_RU.UTF-8"}, {"LANGUAGE", "en_GB:ru"}}, "en"},
      {{{"LANGUAGE", "ru:en"}}, "ru"},
      {{{"LANGUAGE", ""}, {"LANG", "uk_UA"}}, "uk"},
      {{{"LANG", "C.UTF-8"}}, "en"},
  };
  for (const auto& c : cases) {
    // Answers like getenv: null for an unset name, an empty string for one set to nothing. The
    // pointer stays valid because the row outlives the call.
    auto get = [&](const char* n) -> const char* {
      auto it = c.env.find(n);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(trayLanguage(get), c.want);
  }
}

// Windows names the user's first preferred language ("uk-UA"); no answer is an empty name.
TEST(TrayTexts, LanguageOfAWindowsName) {
  // Only the part before the hyphen counts, and a language without texts of its own, such as
  // "be-BY", gets English.
  for (auto [name, want] :
       {std::pair{"uk-UA", "uk"}, {"ru-RU", "ru"}, {"ru", "ru"}, {"en-US", "en"}, {"be-BY", "en"}, {"", "en"}})
    EXPECT_EQ(TrayLanguageOf(name), want) << name;
}

TEST(TrayTexts, SameKeysInEveryLanguage) {
  for (const char* lang : {"uk", "ru", "en"}) {
    const auto& t = trayTexts(lang);
    // Equal size plus every English key means the key sets are identical, with no extras in one
    // language. Adding a text means raising this number.
    EXPECT_EQ(t.size(), 29u) << lang;
    for (const auto& [k, v] : en) EXPECT_TRUE(t.contains(k)) << lang << " " << k;
  }
  EXPECT_EQ(trayTexts("uk").at("close"), "Закрити значок (ефір триває)");
  EXPECT_EQ(trayTexts("ru").at("mute_n"), "Выключить звук на %d мин");
  // The count replaces the placeholder as ready text, here the string "4".
  EXPECT_EQ(fill(trayTexts("uk").at("downloading"), "4"), "завантажується файлів: 4");
}

}  // namespace
