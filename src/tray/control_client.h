#pragma once
// The tray's client of the agent's local control API.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tray {

class ControlClient {
 public:
  explicit ControlClient(std::string dataDir, std::chrono::seconds timeout = std::chrono::seconds(5))
      : dataDir_(std::move(dataDir)), timeout_(timeout) {}

  // Sends method and path (with body when not empty) to the agent found in control.json, read
  // anew each call so a restarted agent is found. Gives the body of a 200 answer; any other status
  // fails with "%d %s" (the status, the body's `error` text or ""), a failed request or an
  // unreadable control.json with its own error.
  base::Result<std::string> Do(std::string_view method, std::string_view path, std::string_view body = {}) const;

 private:
  std::string dataDir_;
  std::chrono::seconds timeout_;
};

// The user's temporary directory: $TMPDIR, else /tmp (Windows: its own, as GetTempPath gives it).
std::string tempDir();
// Writes the agent's log lines, joined by CR LF, to "mirvane-agent-log.txt" in dir (0600) and
// gives its path.
base::Result<std::string> writeLogView(const std::string& dir, const std::vector<std::string>& lines);
// The lines of a GET /log answer.
base::Result<std::vector<std::string>> decodeLogLines(std::string_view body);

}  // namespace tray
