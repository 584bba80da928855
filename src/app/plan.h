#pragma once
// The "plan" command: the merged timeline an agent holding a given manifest would play.
#include "app/flags.h"

namespace app {

// mirvane-agent plan MANIFEST.json [INSTANT] [CACHED.txt]: prints the timeline as JSON on
// standard output. INSTANT is RFC 3339 (the PC clock when left out); CACHED.txt lists the cached
// SHA-256 digests, one per line (without it every non-empty asset counts as present). Errors go
// to standard error. With -svg FILE it draws the same timeline into FILE instead ("-": standard
// output). Returns the exit status: 0, 1 on an error, 2 on a usage error.
int RunPlan(const CommandLine& line);

}  // namespace app
