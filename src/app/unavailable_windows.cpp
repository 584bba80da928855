// The role that puts the player in the notification area is Linux's for now: on Windows its word
// ends with a clear error and a nonzero status.
#include <cstdio>

#include "app/tray_role.h"

namespace app {

namespace {

int unavailable(const char* word) {
  std::fprintf(stderr, "%s: not available on Windows yet\n", word);
  return 1;
}

}  // namespace

int RunTray(const CommandLine&, const Variant&, const std::string&) { return unavailable("tray"); }

}  // namespace app
