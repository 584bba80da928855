#include "app/roles.h"

#include "player/discovery.h"

namespace app {

base::Status RunRole(const std::string& word, const CommandLine&) {
  return base::Error(word + ": not available in this build");
}

std::string ResolvePlayer(const std::string& flag) { return player::resolveMPV(flag); }

}  // namespace app
