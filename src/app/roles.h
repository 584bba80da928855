#pragma once
// The roles and steps of the executable that other subsystems provide.
#include <memory>
#include <string>

#include "app/flags.h"
#include "base/error.h"
#include "base/log.h"

namespace app {

// tray, setup and watch.
base::Status RunRole(const std::string& word, const CommandLine& line);
// The player executable found for the -mpv value.
std::string ResolvePlayer(const std::string& flag);
// True when a freshly installed build was just rolled back (the process then exits with 3).
bool TrialRunRolledBack(const std::string& dataDir, const std::string& exe, const std::string& version,
                        const std::shared_ptr<base::Logger>& log);

}  // namespace app
