#include "protocol/manifest.h"

#include "playout/records_json.h"
#include "protocol/codec.h"

namespace protocol {

namespace {

using base::Ok;
using base::Status;

template <class T>
Status playoutList(const Json& obj, const char* key, std::vector<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Ok();
  if (auto st = playout::FromJSON(*it, out); !st) return st.error().wrap(std::string("json: field ") + key);
  return Ok();
}

Status decode(const Json& j, Manifest& m) {
  if (!j.is_object()) return base::json::TypeError(j, "manifest", "object");
  auto settings = j.find("settings");
  if (settings != j.end() && !settings->is_null() && !settings->is_object()) {
    return base::json::TypeError(*settings, "settings", "object");
  }
  auto agent = j.find("agent");
  if (agent != j.end() && !agent->is_null()) {
    AgentRelease r;
    if (auto st = FromJSON(*agent, r); !st) return st;
    m.Agent = std::move(r);
  }
  for (auto st : {ReadUUID(j, "player_id", m.PlayerID), ReadUUID(j, "zone_id", m.ZoneID),
                  base::json::Read(j, "country", m.Country), base::json::Read(j, "timezone", m.Timezone),
                  ReadAny(j, "settings", m.Settings), ReadList(j, "outputs", m.Outputs),
                  base::json::Read(j, "endpoints", m.Endpoints), playoutList(j, "music", m.Music),
                  playoutList(j, "slides", m.Slides), playoutList(j, "campaigns", m.Campaigns),
                  playoutList(j, "emergency", m.Emergency), ReadList(j, "assets", m.Assets)}) {
    if (!st) return st;
  }
  return Ok();
}

}  // namespace

base::Result<Manifest> DecodeManifest(std::string_view body) {
  auto j = base::json::Parse(body);
  if (!j) return j.error();
  Manifest m;
  if (auto st = decode(*j, m); !st) return st.error();
  return m;
}

std::string EncodeManifest(const Manifest& m) {
  OJson o = OJson::object();
  o["player_id"] = m.PlayerID.String();
  if (m.ZoneID) {
    o["zone_id"] = m.ZoneID->String();
  } else {
    o["zone_id"] = nullptr;
  }
  o["country"] = m.Country;
  o["timezone"] = m.Timezone;
  o["settings"] = m.Settings.IsNull() ? OJson::object() : m.Settings.Value();
  o["outputs"] = EncodeList(m.Outputs);
  o["endpoints"] = m.Endpoints;
  o["music"] = playout::ToJSON(m.Music);
  o["slides"] = playout::ToJSON(m.Slides);
  o["campaigns"] = playout::ToJSON(m.Campaigns);
  o["emergency"] = playout::ToJSON(m.Emergency);
  o["assets"] = EncodeList(m.Assets);
  if (m.Agent) o["agent"] = ToJSON(*m.Agent);
  return o.dump();
}

}  // namespace protocol
