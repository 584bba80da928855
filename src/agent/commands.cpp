// The remote commands the server's operators send over the command channel.
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/channel.h"
#include "cache/cache.h"
#include "state/state.h"

namespace agent {

using nlohmann::ordered_json;

namespace {

CommandResult ok(ordered_json result = ordered_json::object()) { return {true, base::AnyJSON(std::move(result))}; }

// The extra keys are written after "error", so an extra key of that name would replace the code.
CommandResult fail(std::string code, ordered_json extra = ordered_json::object()) {
  ordered_json r = ordered_json::object();
  r["error"] = std::move(code);
  for (auto& [k, v] : extra.items()) r[k] = v;
  return {false, base::AnyJSON(std::move(r))};
}

// Commands whose pieces this build does not hold yet answer so, instead of pretending.
CommandResult notAvailable(const std::string& name) {
  return fail("not_available", {{"detail", name + " is not available in this build"}});
}

CommandResult resetDB(Agent& a) {
  std::optional<base::Error> first;
  // Keeps the first error and lets the later steps run, so one failed delete does not stop the
  // rest of the reset.
  auto note = [&first](base::Status st) {
    if (!st && !first) first = st.error();
  };
  note(a.State->Delete("manifest_etag"));
  note(a.State->DeletePrefix("volume."));
  note(a.State->DeletePrefix("audio_device."));
  note(a.State->ResetLocal());
  if (a.Cache) {
    note(a.Cache->Rescan());
  } else {
    // A missing cache counts as a failed step. The check on `first` then returns before a.Cache is
    // used for the answer.
    note(base::Errorf("cache not open"));
  }
  if (first) return fail("reset_failed", {{"detail", first->text()}});
  // Reached only when each step succeeded; a failed reset wakes neither the rebuild nor the sync.
  a.rebuildNow.Poke();
  a.syncNow.Poke();
  return ok({{"cache_files", a.Cache->Files().size()}});
}

}  // namespace

CommandResult runCommand(Agent& a, const base::Context&, const std::string& name, const base::AnyJSON&,
                         const base::UUID&) {
  if (name == "sync") {
    a.syncNow.Poke();
    return ok();
  }
  // Nothing is restarted here: the answer is ok and the agent is left untouched.
  if (name == "restart") return ok();
  if (name == "reset_db") return resetDB(a);
  if (name == "update") return fail("updates_off", {{"version", a.Version}});
  // Known names get "not_available" with a detail text, which tells them apart from the
  // "not_implemented" of unknown names.
  if (name == "gc" || name == "show_id" || name == "screenshot" || name == "set_volume" ||
      name == "select_audio_device") {
    return notAvailable(name);
  }
  return fail("not_implemented");
}

}  // namespace agent
