// Compiled into each executable with its own definitions (src/app/CMakeLists.txt).
#include "app/variant.h"

#include <cstdlib>

namespace app {

Variant BuildVariant() {
  Variant v;
  v.version = MIRVANE_VARIANT_VERSION;
  v.releaseKeys = {MIRVANE_RELEASE_KEY, MIRVANE_EXTRA_RELEASE_KEYS};
#ifdef MIRVANE_VARIANT_TEST
  // Test builds only: the tests make their key pairs at run time, and nothing waits for minutes.
  if (const char* keys = std::getenv("MIRVANE_TEST_RELEASE_KEYS")) v.releaseKeys.push_back(keys);
  v.update.every = std::chrono::milliseconds(200);
  v.update.confirmAfter = std::chrono::milliseconds(500);
  v.watch.first = std::chrono::milliseconds(100);
  v.watch.max = std::chrono::seconds(1);
  v.tray.poll = std::chrono::milliseconds(200);
  v.tray.hostWait = std::chrono::milliseconds(500);
#endif
#ifdef MIRVANE_VARIANT_CRASH
  v.crashAfterStartCheck = true;
#endif
  return v;
}

}  // namespace app
