#pragma once
// The roles and steps of the executable that other subsystems provide.
#include <memory>
#include <string>

#include "app/flags.h"
#include "base/error.h"
#include "base/log.h"

namespace app {

// The player executable found for the -mpv value.
std::string ResolvePlayer(const std::string& flag);

}  // namespace app
