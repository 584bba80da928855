#pragma once
// Starting the tray, for the setup wizard and the tray's own relaunch. Free of any desktop toolkit.
#include <string>

#include "base/error.h"

namespace tray {

// Starts executable with the single argument "tray" as a detached process in a new session,
// without waiting for it; it outlives the caller.
base::Status startTray(const std::string& executable);

}  // namespace tray
