#pragma once
// What the tray shows, worked out from the agent's status without any desktop toolkit: the texts in
// three languages, the status as the tray reads it, and the display it turns into.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tray {

using TrayTexts = std::map<std::string, std::string, std::less<>>;

// "uk", "ru" or "en" from LANGUAGE (its first entry), LC_ALL, LC_MESSAGES and LANG, the first set
// one deciding. getenv is injectable for tests.
std::string trayLanguage(const std::function<const char*(const char*)>& getenv);
// "uk", "ru" or "en" from a language's name ("uk-UA", "ru_RU.UTF-8", "en").
std::string TrayLanguageOf(std::string_view name);
// The texts of a language ("uk", "ru", anything else English).
const TrayTexts& trayTexts(std::string_view lang);
// The texts of the user's interface language (on Windows the first of the preferred ones).
const TrayTexts& trayTexts();

// Replaces the first "%s" or "%d" of a text.
std::string fill(std::string_view text, std::string_view value);

struct Colour {
  uint8_t r, g, b;
  friend bool operator==(const Colour&, const Colour&) = default;
};
inline constexpr Colour kGreen{19, 138, 75};
inline constexpr Colour kAmber{224, 155, 0};
inline constexpr Colour kRed{196, 48, 43};
inline constexpr Colour kGrey{138, 143, 153};

struct TrayOutput {
  std::string id, kind, mode, title, role;
  int64_t volume = 0;
};

// The status body as the tray reads it; keys that are missing or of another type keep these
// defaults, other keys are ignored.
struct TrayStatus {
  bool paired = false;
  std::string pairingCode;
  bool online = false;
  std::string version;
  std::vector<TrayOutput> outputs;
  std::map<std::string, int64_t> downloads;
  base::Time mutedUntil;
  bool staffVolume = false, staffSkip = false;
  int64_t muteMaxMinutes = 0;
  int64_t clockSkewMs = 0;
};
// Fails only when the body is not a JSON object.
base::Result<TrayStatus> decodeTrayStatus(std::string_view body);

// Everything the poller changes on screen after one pass.
struct TrayView {
  Colour colour = kGrey;
  std::string tooltip;
  std::string line1, line2, line3;
  bool linesVisible = false;
  // False when no agent answered: the items below keep their last state.
  bool itemsKnown = false;
  std::string technical;
  bool louderEnabled = false, quieterEnabled = false, skipEnabled = false;
  bool muted = false;  // show `unmute`, hide `mute`
  std::string muteTitle;
  bool muteEnabled = false;
};
// status: nullopt when the request failed. Muted times are shown in zone (the local one by default).
TrayView trayView(const TrayTexts& t, const std::optional<TrayStatus>& status, const base::Time& now,
                  const date::time_zone* zone = nullptr);

// "Mirvane — " text, line feed, title; over 120 characters cut to 119 and "…".
std::string trayTooltip(std::string_view text, std::string_view nowTitle);

// The request bodies of the click actions.
std::string volumeBody(int delta);
std::string muteBody(int64_t minutes);
// Minutes a `mute` click asks for: the staff limit, at least 1.
int64_t muteMinutes(const std::optional<TrayStatus>& status);
// The message box text for a failed action: `forbidden` for a 403, else `failed`, two line feeds
// and the error.
std::string failureText(const TrayTexts& t, const base::Error& e);

// Whether the poller should try a relaunch: the agent names another, non-empty version, this build
// is not "dev" and no relaunch was tried yet.
bool wantsRelaunch(std::string_view own, std::string_view agentVersion, bool tried);

}  // namespace tray
