/*
 * Runs a remote command by name and remembers its outcome by ID. execute() first looks the ID up
 * in the state: a recorded command is answered from its record, another goes through runCommand()
 * and is then recorded. runCommand() picks the handler, and failures come back as a result with an
 * "error" code, so they are recorded like successes. The handlers for garbage collection, reset
 * and update are here; those that act on single outputs are declared in commands_impl.h.
 */
#include "agent/commands/commands.h"

#include "agent/agent.h"
#include "agent/commands/commands_impl.h"
#include "agent/downloads/cache_gc.h"
#include "agent/link/manifest_store.h"
#include "agent/playback/broadcaster.h"
#include "agent/update/update.h"
#include "base/json.h"
#include "cache/cache.h"
#include "player/player.h"
#include "state/state.h"

namespace agent {

using namespace commands;

namespace {

// Every orphan goes at once, not after the sweep's waiting time.
CommandResult collect(Agent& a) {
  // Without a cache there is nothing to collect, which counts as success with zeros.
  if (!a.Cache()) return ok({{"removed", 0}, {"freed_bytes", 0}, {"cache_bytes", 0}});
  CacheGC gc(*a.Cache(), *a.State(), a.Log());
  auto snap = a.Manifests().Current();
  // `snap` lives until the end of the function and keeps the manifest alive behind the raw
  // pointer; the pointer is null when there is no manifest.
  GCResult r = gc.GC(base::Duration{0}, 0, snap.manifest.get());
  return ok({{"removed", r.removed}, {"freed_bytes", r.freed}, {"cache_bytes", a.Cache()->Total()}});
}

CommandResult resetDB(Agent& a) {
  // Every step runs whatever the others did; the first failure is the one reported.
  std::optional<base::Error> first;
  auto note = [&first](base::Status st) {
    if (!st && !first) first = st.error();
  };
  Store s = a.Store();
  note(s.DeleteManifestETag());
  note(s.ForgetOutputSettings());
  note(a.State()->ResetLocal());
  note(a.Cache() ? a.Cache()->Rescan() : base::Status(base::Error("cache not open")));
  // Returns before the players are touched. It also covers the missing cache, noted above as an
  // error, so a.Cache() can be used for the answer below.
  if (first) return fail("reset_failed", {{"detail", first->Text()}});
  for (const auto& id : a.Outputs().OutputsOfKind(playout::OutputKind::Audio)) {
    auto op = a.Outputs().Player(id);
    // Running players go back to "auto" as well, as far as they are real. A failure here does not
    // change the answer.
    if (op.found && op.player->Real()) (void)op.player->SetAudioDevice("auto");
  }
  a.Outputs().PokeVolume();
  a.Outputs().Poke();
  a.Wake().syncNow.Poke();
  return ok({{"cache_files", a.Cache()->Files().size()}});
}

// Builds without an updater (tests) answer as builds that cannot update.
CommandResult update(Agent& a, const base::Context& ctx) {
  return a.Updates() ? a.Updates()->Command(ctx) : fail("updates_off", {{"version", a.Version()}});
}

}  // namespace

CommandResult runCommand(Agent& a, const base::Context& ctx, const std::string& name, const base::AnyJSON& args,
                         const base::UUID& id) {
  if (name == "gc") return collect(a);
  if (name == "sync") {
    a.Wake().syncNow.Poke();
    return ok();
  }
  if (name == "update") return update(a, ctx);
  if (name == "restart") return ok();
  if (name == "show_id") return showID(a, args);
  if (name == "reset_db") return resetDB(a);
  if (name == "screenshot") return screenshot(a, ctx, args, id);
  if (name == "set_volume") return setVolume(a, args);
  if (name == "select_audio_device") return selectAudioDevice(a, args);
  return fail("not_implemented");
}

CommandResult execute(Agent& a, const base::Context& ctx, const std::string& name, const base::AnyJSON& args,
                      const base::UUID& id) {
  std::string key = id.String();
  auto found = a.State()->Executed(key);
  if (found && found->has_value()) {
    // The mark is set first so that it leads the ordered object, and again after the copy so that
    // a stored "duplicate" key cannot change it. A stored {"volume":40} is answered as
    // {"duplicate":true,"volume":40}.
    ordered_json result = ordered_json::object();
    result["duplicate"] = true;
    if (auto stored = base::json::Parse((*found)->result); stored && stored->is_object()) {
      for (const auto& [k, v] : stored->items()) result[k] = v;
    }
    result["duplicate"] = true;
    return {(*found)->ok, base::AnyJSON(std::move(result))};
  }
  CommandResult res = runCommand(a, ctx, name, args, id);
  // Recorded after the run, with failures included: the same ID sent again gets the same failure
  // and no second try. If recording fails, the caller still gets the result and the log a warning.
  if (auto st = a.State()->RecordExecuted(key, res.ok, res.result.Dump()); !st) {
    a.Log()->Warn("record command", {{"cmd_id", key}, {"err", st.error()}});
  }
  a.Log()->Info("command executed", {{"cmd_id", key}, {"name", name}, {"ok", res.ok}});
  return res;
}

}  // namespace agent
