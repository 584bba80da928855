#pragma once
// JSON forms of the playout records. Decoding is strict on JSON types (a wrong type fails the
// whole value), missing keys and null give zero values, unknown keys are ignored. Encoding writes
// keys in a fixed order and leaves out the optional fields when they are empty.
#include <nlohmann/json_fwd.hpp>

#include <vector>

#include "base/error.h"
#include "playout/records.h"

namespace playout {

base::Status FromJSON(const nlohmann::json& j, Rendition& out);
base::Status FromJSON(const nlohmann::json& j, Item& out);
base::Status FromJSON(const nlohmann::json& j, Schedule& out);
base::Status FromJSON(const nlohmann::json& j, Creative& out);
base::Status FromJSON(const nlohmann::json& j, Campaign& out);
base::Status FromJSON(const nlohmann::json& j, Daypart& out);
base::Status FromJSON(const nlohmann::json& j, LanguagePolicy& out);
base::Status FromJSON(const nlohmann::json& j, Output& out);
base::Status FromJSON(const nlohmann::json& j, Slot& out);
base::Status FromJSON(const nlohmann::json& j, Overlay& out);
base::Status FromJSON(const nlohmann::json& j, Warning& out);
base::Status FromJSON(const nlohmann::json& j, Timeline& out);
base::Status FromJSON(const nlohmann::json& j, Play& out);

// Lists: null decodes as an empty list, anything but an array fails.
base::Status FromJSON(const nlohmann::json& j, std::vector<Rendition>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Item>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Creative>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Campaign>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Daypart>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Output>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Slot>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Overlay>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Warning>& out);
base::Status FromJSON(const nlohmann::json& j, std::vector<Play>& out);

nlohmann::ordered_json ToJSON(const Rendition& v);
nlohmann::ordered_json ToJSON(const Item& v);
nlohmann::ordered_json ToJSON(const Schedule& v);
nlohmann::ordered_json ToJSON(const Creative& v);
nlohmann::ordered_json ToJSON(const Campaign& v);
nlohmann::ordered_json ToJSON(const Daypart& v);
nlohmann::ordered_json ToJSON(const LanguagePolicy& v);
nlohmann::ordered_json ToJSON(const Output& v);
nlohmann::ordered_json ToJSON(const Slot& v);
nlohmann::ordered_json ToJSON(const Overlay& v);
nlohmann::ordered_json ToJSON(const Warning& v);
nlohmann::ordered_json ToJSON(const Timeline& v);
nlohmann::ordered_json ToJSON(const Play& v);

// Lists encode as arrays, empty ones as [] (never null).
nlohmann::ordered_json ToJSON(const std::vector<Rendition>& v);
nlohmann::ordered_json ToJSON(const std::vector<Item>& v);
nlohmann::ordered_json ToJSON(const std::vector<Creative>& v);
nlohmann::ordered_json ToJSON(const std::vector<Campaign>& v);
nlohmann::ordered_json ToJSON(const std::vector<Daypart>& v);
nlohmann::ordered_json ToJSON(const std::vector<Output>& v);
nlohmann::ordered_json ToJSON(const std::vector<Slot>& v);
nlohmann::ordered_json ToJSON(const std::vector<Overlay>& v);
nlohmann::ordered_json ToJSON(const std::vector<Warning>& v);
nlohmann::ordered_json ToJSON(const std::vector<Play>& v);

// The playout settings of the manifest's "settings" object (a map from dotted keys to any JSON
// value). Null or anything but an object gives all defaults; a value of the wrong JSON type
// counts as missing.
Config ConfigFromSettings(const nlohmann::json& settings);

}  // namespace playout
