/*
 * Passes the -mpv value to the player subsystem's own lookup.
 */
#include "app/roles.h"

#include "player/discovery.h"

namespace app {

std::string ResolvePlayer(const std::string& flag) { return player::resolveMPV(flag); }

}  // namespace app
