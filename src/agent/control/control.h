#pragma once
// The local control API's content: the staff limits, the status body and the staff actions on the
// agent. The HTTP side (control_server.h) calls these. No HTTP library shows through here.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control/control_file.h"
#include "base/any_json.h"
#include "base/error.h"

namespace agent {

class Agent;

// The staff limits of the manifest's settings.
struct StaffLimits {
  bool volume = true;           // "staff.volume_control"
  bool skip = true;             // "staff.allow_skip_track"
  int64_t muteMaxMinutes = 15;  // "staff.mute_max_minutes", truncated
};
StaffLimits staffLimits(const base::AnyJSON& settings);

// The last n lines of a file, oldest first: at most its last 1 MiB is read, carriage returns
// before line feeds are dropped, and a line longer than 1 MiB ends the reading. A file that cannot
// be opened gives no lines.
std::vector<std::string> tailLines(const std::string& path, size_t n);
// The `lines` query parameter of the log route: a decimal integer (anything else counts as 0),
// limited to 1 … 2000.
size_t logLineCount(std::string_view param);

// The staff's refusal; answered with 403.
const base::Error& NotAllowed();
bool IsNotAllowed(const base::Error& e);

// The handlers of the routes, on the agent. Each returns the reply body or the error to answer
// with. Any thread; requests run concurrently.
class Control {
 public:
  explicit Control(Agent& a) : a_(a) {}

  base::Result<nlohmann::ordered_json> Status();
  // body: the request's JSON body, "" when none was sent.
  base::Result<nlohmann::ordered_json> Volume(std::string_view body);
  base::Result<nlohmann::ordered_json> Mute(std::string_view body);
  base::Result<nlohmann::ordered_json> Skip();
  base::Result<nlohmann::ordered_json> Sync();
  // Records the restart; the caller answers and then ends the process.
  base::Result<nlohmann::ordered_json> Restart();
  base::Result<nlohmann::ordered_json> Log(std::string_view linesParam);

  StaffLimits Staff();
  // Logs the staff's action and publishes it in the status entry "last_local_action".
  void LocalAction(const std::string& action);

 private:
  base::AnyJSON settings();
  Agent& a_;
};

}  // namespace agent
