/*
 * Parses the body to a tree and reads the manifest's members from it by name. Syntax errors come
 * first, then a wrongly typed settings, then agent, then the remaining members in a fixed order;
 * the first failure becomes the result. Tests compare error texts, so this order is part of the
 * behaviour.
 */
#pragma once
// The manifest decode over a parsed tree, field for field through the records' tree decoders:
// the reference that the streaming decoder must agree with.
#include <nlohmann/json.hpp>

#include "playout/records_json.h"
#include "protocol/codec.h"
#include "protocol/manifest.h"

namespace protocol::reference {

using base::Ok;
using base::Status;

// A missing key leaves out as it was; a key present with null still goes to FromJSON.
template <class T>
inline Status playoutList(const Json& obj, const char* key, std::vector<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  if (auto st = playout::FromJSON(*it, out); !st) return st.error().Wrap(std::string("json: field ") + key);
  return Ok();
}

inline base::Result<Manifest> TreeDecode(std::string_view body) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  Manifest m;
  if (!j.is_object()) return base::json::TypeError(j, "manifest", "object");
  auto settings = j.find("settings");
  if (settings != j.end() && !settings->is_null() && !settings->is_object()) {
    return base::json::TypeError(*settings, "settings", "object");
  }
  auto agent = j.find("agent");
  if (agent != j.end() && !agent->is_null()) {
    AgentRelease r;
    if (auto st = FromJSON(*agent, r); !st) return st.error();
    m.Agent = std::move(r);
  }
  // The braced list runs all the reads, left to right, before the loop looks at the first result.
  // With both player_id and music wrong, player_id is reported.
  for (auto st : {ReadUUID(j, "player_id", m.PlayerID), ReadUUID(j, "zone_id", m.ZoneID),
                  base::json::Read(j, "country", m.Country), base::json::Read(j, "timezone", m.Timezone),
                  ReadAny(j, "settings", m.Settings), ReadList(j, "outputs", m.Outputs),
                  base::json::Read(j, "endpoints", m.Endpoints), playoutList(j, "music", m.Music),
                  playoutList(j, "slides", m.Slides), playoutList(j, "campaigns", m.Campaigns),
                  playoutList(j, "emergency", m.Emergency), ReadList(j, "assets", m.Assets)}) {
    if (!st) return st.error();
  }
  return m;
}

}  // namespace protocol::reference
