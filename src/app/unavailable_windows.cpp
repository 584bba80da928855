// The roles that install the player and put it in the notification area are Linux's for now:
// on Windows their words end with a clear error and a nonzero status.
#include <cstdio>

#include "app/setup.h"
#include "app/tray_role.h"

namespace app {

namespace {

int unavailable(const char* word) {
  std::fprintf(stderr, "%s: not available on Windows yet\n", word);
  return 1;
}

}  // namespace

int SetupMain(const CommandLine&, const std::string&) { return unavailable("setup"); }

int RunTray(const CommandLine&, const Variant&, const std::string&) { return unavailable("tray"); }

}  // namespace app
