// The remote commands that act on the outputs' players: identity text, screenshot, volume and
// sound device.
#include <filesystem>

#include "agent/agent.h"
#include "agent/commands/commands_impl.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/broadcaster.h"
#include "agent/playback/volume.h"
#include "base/fs.h"
#include "client/client.h"
#include "player/player.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent::commands {

namespace {

namespace fs = std::filesystem;

// The output of that ID and kind, if the broadcaster runs one. IDs that could name a path never
// match: they reach file names further down.
std::optional<OutputPlayer> outputOfKind(Agent& a, const std::string& id, playout::OutputKind kind) {
  if (id.empty() || id.find_first_of("/\\") != std::string::npos || id.find('\0') != std::string::npos || id == "." ||
      id == "..") {
    return std::nullopt;
  }
  auto op = a.Outputs().Player(id);
  // The player is checked for null here, so callers can use op->player without asking again.
  if (!op.found || op.output.Kind != kind || !op.player) return std::nullopt;
  return op;
}

// Removes the file when the command ends, whatever the outcome.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    // The error_code form does not throw, which matters in a destructor, and a file that was never
    // written is no error.
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

CommandResult showID(Agent& a, const base::AnyJSON& args) {
  // A missing or non-numeric "seconds" counts as 0, which is passed on to ShowText() as it is.
  auto seconds = std::chrono::seconds(truncated(number(args, "seconds")));
  auto displays = a.Outputs().OutputsOfKind(playout::OutputKind::Display);
  // "no_display" means that no display output is there; "no_output" below means that there were
  // some but none of them took the text.
  if (displays.empty()) return fail("no_display");
  auto playerID = a.Store().PlayerID();
  std::string host = a.DeviceInfo().value("hostname", "");
  // The output's ID is added per display as the last line, so each screen shows its own. A player
  // ID that cannot be read leaves its place blank and does not fail the command.
  std::string base = "Mirvane\nplayer " + playerID.value_or("") + "\n" + host + "\n";
  ordered_json shown = ordered_json::array();
  for (const auto& id : displays) {
    auto op = a.Outputs().Player(id);
    // The output may have gone between the listing and this lookup; it is passed over and missing
    // from the answer.
    if (!op.found || !op.player) continue;
    if (auto st = op.player->ShowText(base + id, seconds); !st) {
      a.Log()->Warn("show_id", {{"output", id}, {"err", st.error()}});
      continue;
    }
    shown.push_back(id);
  }
  if (shown.empty()) return fail("no_output");
  return ok({{"outputs", shown}});
}

CommandResult screenshot(Agent& a, const base::Context& ctx, const base::AnyJSON& args, const base::UUID& id) {
  auto op = outputOfKind(a, text(args, "output"), playout::OutputKind::Display);
  if (!op) return fail("not_a_display", {{"outputs", a.Outputs().OutputsOfKind(playout::OutputKind::Display)}});
  // The command's ID in the name keeps two screenshots from sharing a file. The guard exists
  // before the capture, so the returns below remove the file too.
  RemoveOnExit file{(fs::path(a.State()->Dir()) / ("screenshot-" + id.String() + ".jpg")).string()};
  if (auto st = op->player->Screenshot(file.path); !st)
    return fail("screenshot_failed", {{"detail", st.error().Text()}});
  // The whole image is in memory from here on, so the upload does not depend on the file. Errors
  // up to this step are "screenshot_failed", those of the token and the upload "upload_failed".
  auto jpeg = base::ReadFile(file.path);
  if (!jpeg) return fail("screenshot_failed", {{"detail", jpeg.error().Text()}});
  auto token = a.Store().DeviceToken();
  if (!token) return fail("upload_failed", {{"detail", token.error().Text()}});
  if (auto st = a.Client()->UploadScreenshot(ctx, *token, *jpeg, id); !st) {
    return fail("upload_failed", {{"detail", st.error().Text()}});
  }
  return ok({{"bytes", jpeg->size()}});
}

CommandResult setVolume(Agent& a, const base::AnyJSON& args) {
  std::string output = text(args, "output");
  // Checked before anything is stored; the refusal lists the audio outputs that could have been
  // named.
  if (!outputOfKind(a, output, playout::OutputKind::Audio))
    return fail("unknown_output", {{"outputs", a.Outputs().OutputsOfKind(playout::OutputKind::Audio)}});
  auto snap = a.Manifests().Current();
  base::AnyJSON settings = snap.manifest ? snap.manifest->Settings : base::AnyJSON();
  double requested = number(args, "value");
  int volume = clampVolume(settings, requested);
  // Stored before the poke, so that the new volume is already in the state when the outputs are
  // woken.
  if (auto st = a.Store().SetVolume(output, volume); !st) return fail("state", {{"detail", st.error().Text()}});
  a.Outputs().PokeVolume();
  // Compared with the truncated request, since the volume is a whole number. If 85.9 is asked for
  // and clampVolume() gives 70, then 70 differs from 85 and "clamped" is true.
  return ok({{"volume", volume}, {"clamped", volume != truncated(requested)}});
}

CommandResult selectAudioDevice(Agent& a, const base::AnyJSON& args) {
  std::string device = text(args, "device");
  std::vector<std::string> targets;
  // Without an "output" text the command goes to the audio outputs together. An empty text counts
  // as given and fails as "unknown_output".
  if (hasText(args, "output")) {
    std::string output = text(args, "output");
    if (!outputOfKind(a, output, playout::OutputKind::Audio))
      return fail("unknown_output", {{"outputs", a.Outputs().OutputsOfKind(playout::OutputKind::Audio)}});
    targets.push_back(output);
  } else {
    targets = a.Outputs().OutputsOfKind(playout::OutputKind::Audio);
  }
  // A failure part-way leaves the outputs before it changed.
  for (const auto& id : targets) {
    auto op = a.Outputs().Player(id);
    if (!op.found || !op.player) return fail("no_output", {{"detail", "output " + id + " is gone"}});
    // "auto" needs no lookup. Other names must match a device of this very player exactly, and a
    // missing "device" is looked up as the empty name.
    if (device != "auto") {
      auto devices = op.player->AudioDevices();
      if (!devices) return fail("no_output", {{"detail", devices.error().Text()}});
      bool known = false;
      ordered_json list = ordered_json::array();
      for (const auto& d : *devices) {
        known = known || d.Name == device;
        list.push_back({{"name", d.Name}, {"description", d.Description}});
      }
      // The refusal carries the names and descriptions just gathered, so the operator can pick one
      // that exists.
      if (!known) return fail("unknown_device", {{"devices", list}});
    }
    // The player must accept the device before the choice is stored, so a refused device does not
    // end up in the settings.
    if (auto st = op.player->SetAudioDevice(device); !st) return fail("device_failed", {{"detail", st.error().Text()}});
    (void)a.Store().SetAudioDevice(id, device);
    // The player has just accepted a device, so the entry about a missing one is set to null.
    a.Status().Set("audio_device_missing." + id, nullptr);
  }
  return ok({{"device", device}, {"outputs", targets}});
}

}  // namespace agent::commands
