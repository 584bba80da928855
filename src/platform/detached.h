#pragma once
// Programs that live on by themselves.
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Starts bin (a path; a bare name is looked up on the search path) with args after argv[0] in a
// new session: no controlling terminal, standard streams on /dev/null, default signal handling,
// none of this process's descriptors. It is not waited for and outlives this process.
base::Status StartDetached(const std::string& bin, const std::vector<std::string>& args);

}  // namespace platform
