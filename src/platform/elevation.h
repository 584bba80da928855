#pragma once
// Starting a program with administrator rights where the system asks the user for them itself
// (Windows' shell verb "runas"). Linux's wizard asks through pkexec or sudo instead.
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Asks the system to start bin with args elevated, in a normal window, and returns without
// waiting for it; fails when it could not be started, as when the user declined.
base::Status StartElevated(const std::string& bin, const std::vector<std::string>& args);

}  // namespace platform
