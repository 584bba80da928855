/*
 * Holds the tray's decisions apart from its threads and requests: it decodes the agent's JSON
 * status and turns it, with the texts and a time, into the view that the icon and menu show. It
 * also builds request bodies, picks failure texts and decides when a relaunch is due. Nothing is
 * kept between calls. Decoding is lenient, so a field that is absent or of the wrong type keeps
 * its initial value and only a body that is no JSON object fails.
 */
#include "tray/tray_core.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <algorithm>

namespace tray {
namespace {

using nlohmann::json;

// Like the two readers below, leaves out untouched when the key is absent or has another type.
bool readBool(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}
void readString(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it != o.end() && it->is_string()) out = it->get<std::string>();
}
// A number written as 5.0 is not an integer to the JSON library and is ignored.
void readInt(const json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it != o.end() && it->is_number_integer()) out = it->get<int64_t>();
}

// Counts UTF-8 code points, not bytes.
size_t charCount(std::string_view s) {
  // Continuation bytes have the top bits 10, so counting the other bytes counts characters: "é" is
  // C3 A9 and counts once.
  return size_t(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
// Cuts just before the first byte of character n + 1, so no character is split. For "aéb" and n =
// 2 the cut is at byte 3, giving "aé".
std::string_view firstChars(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
  }
  return s;
}

std::string hoursMinutes(const base::Time& t, const date::time_zone* zone) {
  auto wall = t.In(zone ? zone : base::LocalZone()).Wall();
  // Both steps round down, so 13:05:59 shows as 13:05.
  auto sinceMidnight = std::chrono::floor<std::chrono::minutes>(wall - std::chrono::floor<std::chrono::days>(wall));
  std::chrono::hh_mm_ss hms(sinceMidnight);
  return fmt::format("{:02}:{:02}", hms.hours().count(), hms.minutes().count());
}

bool isMuted(const TrayStatus& s, const base::Time& now) { return s.mutedUntil > now; }

}  // namespace

// Replaces only the first placeholder, %s or %d. npos is the largest size_t, so min picks the one
// that exists; with neither, the text comes back unchanged.
std::string fill(std::string_view text, std::string_view value) {
  std::string out(text);
  size_t s = out.find("%s"), d = out.find("%d");
  size_t at = std::min(s, d);
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

base::Result<TrayStatus> decodeTrayStatus(std::string_view body) {
  // With exceptions turned off, bad JSON gives a discarded value instead of throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Error("status: not a JSON object");
  TrayStatus s;
  readBool(j, "paired", s.paired);
  readString(j, "pairing_code", s.pairingCode);
  readBool(j, "online", s.online);
  readString(j, "version", s.version);
  if (auto it = j.find("outputs"); it != j.end() && it->is_array()) {
    for (const auto& o : *it) {
      if (!o.is_object()) continue;
      TrayOutput out;
      readString(o, "id", out.id);
      readString(o, "kind", out.kind);
      readString(o, "mode", out.mode);
      readString(o, "title", out.title);
      readString(o, "role", out.role);
      readInt(o, "volume", out.volume);
      s.outputs.push_back(std::move(out));
    }
  }
  if (auto it = j.find("downloads"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_number_integer()) s.downloads[k] = v.get<int64_t>();
    }
  }
  if (auto it = j.find("muted_until"); it != j.end() && it->is_string()) {
    // An unreadable time is skipped, and the rest of the status still counts.
    if (auto t = base::ParseRFC3339(it->get<std::string>())) s.mutedUntil = *t;
  }
  if (auto it = j.find("staff"); it != j.end() && it->is_object()) {
    readBool(*it, "volume", s.staffVolume);
    readBool(*it, "skip", s.staffSkip);
    readInt(*it, "mute_max_minutes", s.muteMaxMinutes);
  }
  readInt(j, "clock_skew_ms", s.clockSkewMs);
  return s;
}

std::string trayTooltip(std::string_view text, std::string_view nowTitle) {
  std::string tip = "Mirvane — " + std::string(text) + "\n" + std::string(nowTitle);
  // The limit counts characters, not bytes: 121 characters become 119 plus the ellipsis, which
  // makes 120.
  if (charCount(tip) > 120) tip = std::string(firstChars(tip, 119)) + "…";
  return tip;
}

TrayView trayView(const TrayTexts& t, const std::optional<TrayStatus>& status, const base::Time& now,
                  const date::time_zone* zone) {
  auto text = [&](std::string_view key) { return t.find(key)->second; };
  TrayView v;
  if (!status) {
    v.colour = kGrey;
    v.tooltip = "Mirvane Player — " + text("no_player");
    v.line1 = text("no_player");
    return v;
  }
  const TrayStatus& s = *status;
  std::string state = text("on_schedule");
  Colour colour = kGreen;
  std::string nowTitle;
  // Closed only changes the text while the colour is still green, so it cannot hide a problem of
  // another output. Emergency and idle overwrite whatever came before: closed then idle gives red
  // and silence, idle then closed gives the same, and idle then emergency ends amber.
  for (const auto& o : s.outputs) {
    if (o.mode == "closed") {
      if (colour == kGreen) state = text("closed");
    } else if (o.mode == "emergency") {
      colour = kAmber;
      state = text("emergency");
    } else if (o.mode == "idle") {
      colour = kRed;
      state = text("silence");
    }
    // The first audio output with a title wins.
    if (nowTitle.empty() && o.kind == "audio" && !o.title.empty()) {
      nowTitle = o.role == "ad" ? text("ad") + ": " + o.title : o.title;
    }
  }
  v.muted = isMuted(s, now);
  // Applied after the outputs, so a mute replaces their text and colour, red included.
  if (v.muted) {
    state = fill(text("muted_until"), hoursMinutes(s.mutedUntil, zone));
    colour = kAmber;
  }
  // The last word on the main line: a pairing code counts as not paired even if paired is true.
  if (!s.paired || !s.pairingCode.empty()) {
    colour = kAmber;
    state = text("not_paired");
  }
  v.line3 = s.online ? text("online") : text("offline");
  // Being offline only turns green to amber; a red icon stays red, and the main line keeps its
  // text.
  if (!s.online && colour == kGreen) colour = kAmber;
  if (auto q = s.downloads.find("queued"); q != s.downloads.end() && q->second > 0) {
    v.line3 += " · " + fill(text("downloading"), std::to_string(q->second));
  }

  if (nowTitle.empty()) nowTitle = "—";
  v.colour = colour;
  v.line1 = state;
  v.line2 = text("now") + ": " + nowTitle;
  v.linesVisible = true;
  v.tooltip = trayTooltip(state, nowTitle);
  v.itemsKnown = true;
  v.technical = s.pairingCode.empty() ? text("version") + " " + s.version : text("code") + ": " + s.pairingCode;
  v.louderEnabled = v.quieterEnabled = s.staffVolume;
  v.skipEnabled = s.staffSkip;
  if (!v.muted) {
    v.muteTitle = fill(text("mute_n"), std::to_string(s.muteMaxMinutes));
    v.muteEnabled = s.muteMaxMinutes > 0;
  }
  return v;
}

// Doubled braces are literal ones in fmt: a delta of -5 gives {"delta": -5}.
std::string volumeBody(int delta) { return fmt::format("{{\"delta\": {}}}", delta); }
std::string muteBody(int64_t minutes) { return fmt::format("{{\"minutes\": {}}}", minutes); }

// At least 1, because a body with 0 minutes is what unmute sends.
int64_t muteMinutes(const std::optional<TrayStatus>& status) {
  return std::max<int64_t>(1, status ? status->muteMaxMinutes : 0);
}

// A refusal, told by the leading 403, gets its own text without the raw error.
std::string failureText(const TrayTexts& t, const base::Error& e) {
  if (e.Text().starts_with("403")) return t.find("forbidden")->second;
  return t.find("failed")->second + "\n\n" + e.Text();
}

// Any difference counts, not just a newer agent: 1.3 against 1.2 is true either way round. A "dev"
// tray and an agent that gives no version never lead to a relaunch.
bool wantsRelaunch(std::string_view own, std::string_view agentVersion, bool tried) {
  return !tried && own != "dev" && !agentVersion.empty() && agentVersion != own;
}

}  // namespace tray
