#pragma once
// What the agent's service definition becomes in the service control manager: its command line,
// its recovery action, and the text of a system error.
#include <chrono>
#include <string>

#include "base/error.h"
#include "platform/service.h"
#include "platform/windows/wide.h"

namespace platform::windows {

// The executable, always quoted (an unquoted path with a blank is a known way to run another
// program), then each argument as CommandLineToArgvW gives it back.
std::string ServiceCommandLine(const ServiceConfig& c);

struct Recovery {
  bool restart = false;
  std::chrono::milliseconds delay{0};
  std::chrono::seconds resetPeriod{0};
};
// The recovery options of the definition ("OnFailure", "OnFailureDelayDuration",
// "OnFailureResetPeriod"); a value that does not parse fails.
base::Result<Recovery> RecoveryOf(const ServiceConfig& c);

// "<what>: <the system's text for err>".
base::Error SystemError(const std::string& what, DWORD err);

}  // namespace platform::windows
