#pragma once
// The server's description of what this player plays, as the manifest endpoint delivers it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/any_json.h"
#include "base/error.h"
#include "base/uuid.h"
#include "playout/records.h"
#include "protocol/types.h"

namespace protocol {

struct Manifest {
  base::UUID PlayerID;
  std::optional<base::UUID> ZoneID;
  std::string Country;
  std::string Timezone;
  base::AnyJSON Settings;  // object: dotted key -> any JSON value
  std::vector<Output> Outputs;
  std::vector<std::string> Endpoints;
  std::vector<playout::Item> Music;
  std::vector<playout::Item> Slides;
  std::vector<playout::Campaign> Campaigns;
  std::vector<playout::Item> Emergency;
  std::vector<Asset> Assets;
  std::optional<AgentRelease> Agent;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Decodes a manifest body; a value of the wrong JSON type anywhere fails the whole document.
base::Result<Manifest> DecodeManifest(std::string_view body);
std::string EncodeManifest(const Manifest& m);

}  // namespace protocol
