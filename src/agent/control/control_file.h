#pragma once
// control.json: where the local control API listens and the token it wants. The agent writes it;
// the tray reads it, and links only this.
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

inline constexpr std::string_view kControlFile = "control.json";

// What control.json publishes: where the API listens and the bearer token it wants.
struct ControlInfo {
  int port = 0;
  std::string token;
  int pid = 0;
};

// Reads and decodes control.json of the data directory.
base::Result<ControlInfo> ReadControl(const std::string& dataDir);
// Writes control.json (0600 through a temporary file and a rename, then 0644) and lets other
// users reach it by name; see the README's "Local control API".
base::Status WriteControl(const std::string& dataDir, const ControlInfo& info);
// 24 random bytes in URL-safe Base64 without padding: 32 characters.
std::string NewControlToken();

}  // namespace agent
