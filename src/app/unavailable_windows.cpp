// The role that installs the player is Linux's for now: on Windows its word ends with a clear
// error and a nonzero status.
#include <cstdio>

#include "app/setup.h"

namespace app {

namespace {

int unavailable(const char* word) {
  std::fprintf(stderr, "%s: not available on Windows yet\n", word);
  return 1;
}

}  // namespace

int SetupMain(const CommandLine&, const std::string&) { return unavailable("setup"); }

}  // namespace app
