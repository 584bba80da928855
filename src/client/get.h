#pragma once
// A plain GET outside the server link: no device token and no header of its own, for files that
// the manifest names by URL (agent builds).
#include <chrono>
#include <string_view>

#include "client/client.h"

namespace client {

// GETs url within deadline (0: no limit but ctx). A 200 answer is handed over with its open
// body; any other status comes back with no body.
base::Result<MediaAnswer> Get(const base::Context& ctx, std::string_view url, std::chrono::nanoseconds deadline);

}  // namespace client
