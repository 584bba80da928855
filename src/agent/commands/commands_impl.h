#pragma once
// Shared by the files of the remote commands only: result builders, argument readers and the
// commands that act on the outputs.
#include <nlohmann/json.hpp>
#include <string>

#include "agent/commands/commands.h"

namespace agent {
namespace commands {

using nlohmann::ordered_json;

inline CommandResult ok(ordered_json result = ordered_json::object()) {
  return {true, base::AnyJSON(std::move(result))};
}

inline CommandResult fail(std::string code, ordered_json extra = ordered_json::object()) {
  ordered_json r = ordered_json::object();
  r["error"] = std::move(code);
  for (auto& [k, v] : extra.items()) r[k] = v;
  return {false, base::AnyJSON(std::move(r))};
}

// Arguments of the wrong JSON type count as absent: "" for texts, 0 for numbers.
inline const ordered_json* arg(const base::AnyJSON& args, const char* key) {
  const auto& a = args.Value();
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}
inline bool hasText(const base::AnyJSON& args, const char* key) {
  const auto* v = arg(args, key);
  return v && v->is_string();
}
inline std::string text(const base::AnyJSON& args, const char* key) {
  return hasText(args, key) ? arg(args, key)->get<std::string>() : "";
}
inline double number(const base::AnyJSON& args, const char* key) {
  const auto* v = arg(args, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

CommandResult showID(Agent& a, const base::AnyJSON& args);
CommandResult screenshot(Agent& a, const base::Context& ctx, const base::AnyJSON& args, const base::UUID& id);
CommandResult setVolume(Agent& a, const base::AnyJSON& args);
CommandResult selectAudioDevice(Agent& a, const base::AnyJSON& args);

}  // namespace commands
}  // namespace agent
