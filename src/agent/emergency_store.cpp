/*
 * Picks the emergency pool out of a manifest and keeps it as a JSON array under the state key
 * "emergency", from which it can be read back without a manifest. Writer and reader share four
 * field names and must change together. Neither reports failure to its caller: a failed write is
 * logged, and an unreadable pool comes back empty.
 */
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/server_link.h"
#include "base/json.h"
#include "protocol/manifest.h"
#include "state/state.h"

namespace agent {

std::vector<EmergencyEntry> emergencyEntries(const protocol::Manifest& m) {
  const auto& items = m.Emergency.empty() ? m.Music : m.Emergency;
  std::vector<EmergencyEntry> out;
  for (const auto& item : items) {
    if (out.size() >= kEmergencyMax) break;
    for (const auto& r : item.Renditions) {
      // The first rendition with a file and a positive duration stands for the item; an item
      // without one is skipped and does not count towards kEmergencyMax.
      if (r.DurationMS > 0 && !r.Asset.empty()) {
        out.push_back(EmergencyEntry{item.ID, item.Title, r.Asset, r.DurationMS});
        break;
      }
    }
  }
  return out;
}

void storeEmergency(Agent& a, const protocol::Manifest& m) {
  auto entries = emergencyEntries(m);
  if (entries.empty()) return;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json o;
    o["item_id"] = e.ItemID;
    if (!e.Title.empty()) o["title"] = e.Title;
    o["asset"] = e.Asset;
    o["duration_ms"] = e.DurationMS;
    list.push_back(std::move(o));
  }
  if (auto st = a.State->Set("emergency", list.dump()); !st) {
    a.Log->Warn("store emergency pool", {{"err", st.error()}});
  }
}

std::vector<EmergencyEntry> emergencyPool(state::State& st) {
  auto v = st.Get("emergency");
  if (!v || !v->has_value()) return {};
  auto j = base::json::Parse(**v);
  if (!j || !j->is_array()) return {};
  std::vector<EmergencyEntry> out;
  for (const auto& e : *j) {
    EmergencyEntry entry;
    // One malformed entry discards the whole pool, including entries already read, so callers
    // never get a partial list.
    if (!e.is_object()) return {};
    for (auto s : {base::json::Read(e, "item_id", entry.ItemID), base::json::Read(e, "title", entry.Title),
                   base::json::Read(e, "asset", entry.Asset), base::json::Read(e, "duration_ms", entry.DurationMS)}) {
      if (!s) return {};
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace agent
