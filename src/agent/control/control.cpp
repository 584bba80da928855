/*
 * Answers the local control requests: builds the status body, carries out the staff's volume,
 * mute, skip, sync and restart actions, and reads the end of the log. The volume, mute and skip
 * handlers check the staff limits from the current manifest before they change anything and return
 * NotAllowed() when refused. Changes go to the store or the live status first, then the outputs
 * are poked and LocalAction() logs and publishes the action. Restart() does no more than record
 * it. Free functions hold the parsing and the limits, so they work without an agent.
 */
#include "agent/control/control.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "agent/agent.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/broadcaster.h"
#include "agent/playback/volume.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/log_file.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr size_t kTailWindow = 1 << 20;  // bytes of the log read, and the longest line
constexpr size_t kMaxLogLines = 2000;
constexpr base::ErrorKind kNotAllowed{"not allowed"};
constexpr std::string_view kPairingCodeFile = "pairing-code.txt";

std::string pathIn(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The whole file; "" when it cannot be read.
std::string readSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A missing key, a value that is not a boolean or settings that are no object give the default;
// "true" as a text does not count.
bool settingBool(const base::AnyJSON& settings, const char* key, bool def) {
  const auto& s = settings.Value();
  if (!s.is_object()) return def;
  auto it = s.find(key);
  return it != s.end() && it->is_boolean() ? it->get<bool>() : def;
}

// The request body as a JSON object: none, or null, decodes as an empty one.
base::Result<base::json::Json> decodeBody(std::string_view body) {
  // Tested before parsing, because an empty text is not valid JSON and would be an error.
  if (body.empty()) return base::json::Json::object();
  auto j = base::json::Parse(body);
  if (!j) return j.error().Wrap("request body");
  if (j->is_null()) return base::json::Json::object();
  if (!j->is_object()) return base::Error("request body: not a JSON object");
  return j;
}

std::string utcSeconds(const base::Time& t) { return base::FormatRFC3339(t.UTC()); }

}  // namespace

const base::Error& NotAllowed() {
  // Built once, on the first call. The language makes that safe for requests that run at the same
  // time.
  static const base::Error e = base::Error::OfKind(kNotAllowed, "not allowed by the settings");
  return e;
}

bool IsNotAllowed(const base::Error& e) { return base::Is(e, NotAllowed()); }

// The two switches default to true, so without a manifest the staff may change the volume and skip
// tracks.
StaffLimits staffLimits(const base::AnyJSON& settings) {
  StaffLimits s;
  s.volume = settingBool(settings, "staff.volume_control", true);
  s.skip = settingBool(settings, "staff.allow_skip_track", true);
  s.muteMaxMinutes = truncated(settingNumber(settings, "staff.mute_max_minutes", 15));
  return s;
}

std::vector<std::string> tailLines(const std::string& path, size_t n) {
  std::vector<std::string> out;
  auto f = platform::File::Open(path, {});
  if (!f) return out;
  // A 3 MiB file is read from 2 MiB on. That point can lie inside a line, and the rest of that
  // line then counts as the first one.
  if (auto size = f->Size(); size && *size > static_cast<int64_t>(kTailWindow)) {
    (void)f->Seek(*size - static_cast<int64_t>(kTailWindow));
  }
  std::deque<std::string> kept;
  std::string line;
  // Holds at most n lines by dropping the oldest as a new one arrives. With n = 0 each line is
  // dropped at once.
  auto keep = [&](std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    kept.push_back(std::move(l));
    if (kept.size() > n) kept.pop_front();
  };
  char buf[64 * 1024];
  bool tooLong = false;
  // `line` outlives the single read, so a line split between two 64 KiB reads is joined again
  // before it is kept.
  while (!tooLong) {
    auto got = f->Read(buf, sizeof buf);
    if (!got || *got == 0) break;
    std::string_view chunk(buf, *got);
    for (size_t nl; !chunk.empty();) {
      nl = chunk.find('\n');
      // Without a line feed `nl` is npos and substr() takes the rest of the chunk; the break below
      // then fetches more.
      line.append(chunk.substr(0, nl));
      if (line.size() > kTailWindow) {
        tooLong = true;
        break;
      }
      if (nl == std::string_view::npos) break;
      keep(std::move(line));
      // A moved-from string has no specified content, so it is cleared before the next line is
      // appended.
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may lack its line feed and is still kept. A line that ended the reading by its
  // length is left out.
  if (!tooLong && !line.empty()) keep(std::move(line));
  out.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
  return out;
}

size_t logLineCount(std::string_view param) {
  // from_chars() does not accept a leading plus sign, so it is taken off first.
  if (!param.empty() && param.front() == '+') param.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(param.data(), param.data() + param.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // A number too large (or small) for any count is still a number: it asks for the most (least).
    v = param.starts_with('-') ? 0 : static_cast<int64_t>(kMaxLogLines);
  } else if (ec != std::errc() || end != param.data() + param.size()) {
    v = 0;
  }
  // "50" and "+50" give 50. "12x" and an empty text become 0 and are raised to 1; "5000" and
  // numbers beyond 64 bits give 2000.
  return static_cast<size_t>(std::clamp<int64_t>(v, 1, kMaxLogLines));
}

// Reads the current manifest on each call, so changed staff limits apply from the next request.
// Without a manifest the settings are a default AnyJSON.
base::AnyJSON Control::settings() {
  auto snap = a_.Manifests().Current();
  return snap.manifest ? snap.manifest->Settings : base::AnyJSON();
}

StaffLimits Control::Staff() { return staffLimits(settings()); }

void Control::LocalAction(const std::string& action) {
  a_.Log()->Info("local action", {{"action", action}});
  a_.Status().Set("last_local_action", json{{"action", action}, {"at", utcSeconds(a_.Now())}});
}

base::Result<ordered_json> Control::Status() {
  // The manifest, the limits and the pairing code file are read before the agent's lock.
  auto snap = a_.Manifests().Current();
  // One snapshot serves the outputs, the limits and the volumes, so a manifest that arrives
  // meanwhile cannot mix two versions in one body.
  const base::AnyJSON set = snap.manifest ? snap.manifest->Settings : base::AnyJSON();
  const StaffLimits staff = staffLimits(set);
  std::vector<std::pair<std::string, std::string>> outs;  // id, kind
  if (snap.manifest) {
    for (const auto& o : snap.manifest->Outputs) outs.emplace_back(o.ID, playout::OutputKindText(o.Kind, o.KindText));
  }
  // Without outputs in the manifest, or without a manifest, the body still lists one audio output.
  if (outs.empty()) outs.emplace_back("audio-main", "audio");
  // A missing file reads as "", so "pairing_code" is then an empty text and no error.
  const std::string code = base::TrimSpace(readSmallFile(pathIn(a_.State()->Dir(), kPairingCodeFile)));

  // An unreadable token or player ID fails the whole request, because "paired" and "player_id"
  // could not be told without them. An empty token is no error and means not paired.
  auto token = a_.Store().DeviceToken();
  if (!token) return token.error().Wrap("status");
  auto player = a_.Store().PlayerID();
  if (!player) return player.error().Wrap("status");
  // One copy of the live status under the agent's lock: counters, modes, clock.
  const auto live = a_.Status().Snapshot();
  const bool muted = a_.Status().Muted();
  // When nothing is muted the time stays zero, and MutedUntil() is not asked.
  const base::Time until = muted ? a_.Status().MutedUntil() : base::Time();

  ordered_json outputs = ordered_json::array();
  for (const auto& [id, kind] : outs) {
    ordered_json o;
    o["id"] = id;
    o["kind"] = kind;
    const auto& modes = live["mode"];
    // contains() must come first: a const JSON object may not be indexed with a key it lacks. An
    // output without a mode gets "".
    o["mode"] = modes.contains(id) ? modes[id].get<std::string>() : "";
    if (auto slot = a_.Outputs().PlayingSlot(id)) {
      if (!slot->Title.empty()) o["title"] = slot->Title;
      if (auto role = playout::SlotRoleText(slot->Role, slot->RoleText); !role.empty()) o["role"] = role;
    }
    std::optional<std::string> stored;
    // A failed read is treated like a volume that was never stored: baseVolume() gets no value and
    // the status is still answered.
    if (auto got = a_.State()->Get(std::string(Store::kVolumePrefix) + id); got) stored = *got;
    o["volume"] = baseVolume(set, stored);
    outputs.push_back(std::move(o));
  }

  // Sorted keys, as a map would write them; the snapshot's maps are sorted already.
  ordered_json body;
  body["clock_corrected"] = live["clock_corrected"];
  body["clock_skew_ms"] = live["clock_skew_ms"];
  body["downloads"] = live["downloads"];
  body["muted_until"] = base::FormatRFC3339Nano(until.IsZero() ? until : until.UTC());
  body["online"] = a_.Status().Connected();
  body["outputs"] = std::move(outputs);
  body["paired"] = !token->empty();
  body["pairing_code"] = code;
  body["player_id"] = *player;
  body["silence_events"] = live["silence_events"];
  body["staff"] =
      ordered_json{{"mute_max_minutes", staff.muteMaxMinutes}, {"skip", staff.skip}, {"volume", staff.volume}};
  body["version"] = a_.Version();
  return body;
}

base::Result<ordered_json> Control::Volume(std::string_view text) {
  auto body = decodeBody(text);
  if (!body) return body.error();
  std::string output;
  int64_t delta = 0;
  // An absent "output" or "delta" is meant to keep its preset, "" or 0; a failed read ends the
  // request before anything changes.
  if (auto st = base::json::Read(*body, "output", output); !st) return st.error().Wrap("request body");
  if (auto st = base::json::Read(*body, "delta", delta); !st) return st.error().Wrap("request body");
  const base::AnyJSON set = settings();
  // The refusal comes before the first write, and the same copy of the settings serves the limits
  // in the loop.
  if (!staffLimits(set).volume) return NotAllowed();

  std::vector<std::string> targets =
      output.empty() ? a_.Outputs().OutputsOfKind(playout::OutputKind::Audio) : std::vector<std::string>{output};
  ordered_json answer = ordered_json::object();
  for (const auto& id : targets) {
    // The change is relative to what baseVolume() makes of the settings and the stored text: a
    // base of 60 and a delta of -15 ask clampVolume() for 45.
    auto stored = a_.State()->Get(std::string(Store::kVolumePrefix) + id);
    if (!stored) return stored.error().Wrap("volume");
    // In floating point, so that no delta overflows; the limits bring it back into range.
    int v = clampVolume(set, double(baseVolume(set, *stored)) + double(delta));
    if (auto st = a_.Store().SetVolume(id, v); !st) return st.error().Wrap("volume");
    answer[id] = v;
  }
  // One poke after the loop, when the new volumes are stored for all targets.
  a_.Outputs().PokeVolume();
  LocalAction("volume " + std::to_string(delta));
  return answer;
}

base::Result<ordered_json> Control::Mute(std::string_view text) {
  auto body = decodeBody(text);
  if (!body) return body.error();
  int64_t minutes = 0;
  if (auto st = base::json::Read(*body, "minutes", minutes); !st) return st.error().Wrap("request body");
  // Both ends of the range are allowed: with a limit of 15, the values 0 to 15 pass and 16 is
  // refused. With a limit of 0 only 0 passes.
  if (minutes < 0 || minutes > Staff().muteMaxMinutes) return NotAllowed();
  // Stays the zero time for 0 minutes, the same value Status() reports when nothing is muted.
  base::Time until;
  // A century bounds what a generous limit could otherwise overflow.
  if (minutes > 0) until = a_.Now().Add(std::chrono::minutes(std::min<int64_t>(minutes, 100LL * 366 * 24 * 60))).UTC();
  // The end time is set before the poke, so it is in place when the outputs are woken.
  a_.Status().SetMutedUntil(until);
  a_.Outputs().PokeVolume();
  LocalAction("mute " + std::to_string(minutes) + " min");
  return ordered_json{{"muted_until", base::FormatRFC3339Nano(until)}};
}

base::Result<ordered_json> Control::Skip() {
  if (!Staff().skip) return NotAllowed();
  int n = a_.Outputs().SkipMusic();
  // Skipping nothing is an error for the caller and is not recorded as a staff action.
  if (n == 0) return base::Error("nothing to skip: no music track plays (ads cannot be skipped)");
  LocalAction("skip track");
  return ordered_json{{"skipped", n}};
}

base::Result<ordered_json> Control::Sync() {
  // Recorded before the poke, so the log shows the staff's action ahead of the sync it asks for.
  LocalAction("sync");
  a_.Wake().syncNow.Poke();
  return ordered_json{{"ok", true}};
}

base::Result<ordered_json> Control::Restart() {
  LocalAction("restart");
  return ordered_json{{"ok", true}};
}

base::Result<ordered_json> Control::Log(std::string_view linesParam) {
  const size_t n = logLineCount(linesParam);
  const std::string path = pathIn(a_.State()->Dir(), "agent.log");
  auto lines = tailLines(path, n);
  // Just after the log moved aside, the lines asked for begin in the older file.
  if (lines.size() < n) {
    // With 100 lines asked for and 30 in the current file, the last 70 of the older one are put in
    // front, which keeps the oldest first. If there is no older file, tailLines() gives nothing
    // and the 30 stand alone.
    auto older = tailLines(platform::OlderLogFile(path), n - lines.size());
    lines.insert(lines.begin(), std::make_move_iterator(older.begin()), std::make_move_iterator(older.end()));
  }
  return ordered_json{{"lines", std::move(lines)}};
}

}  // namespace agent
