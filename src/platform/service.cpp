/*
 * Maps a command word to the matching ServiceManager call; the match is exact, so "Start" or an
 * empty word fails.
 */
#include "platform/service.h"

namespace platform {

base::Status ServiceManager::Control(const std::string& action) {
  if (action == "start") return Start();
  if (action == "stop") return Stop();
  if (action == "restart") return Restart();
  if (action == "install") return Install();
  if (action == "uninstall") return Uninstall();
  return base::Error("Unknown action " + action);
}

}  // namespace platform
