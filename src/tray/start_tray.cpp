/*
 * Starts a tray by handing the executable to platform::StartDetached.
 */
#include "tray/start_tray.h"

#include "platform/detached.h"

namespace tray {

base::Status startTray(const std::string& executable) { return platform::StartDetached(executable, {"tray"}); }

}  // namespace tray
