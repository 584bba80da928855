#pragma once
// What one build of the executable fixes: its version, its release keys and the periods of
// updating and supervising. variant.cpp is compiled once per executable, so the tests' builds
// (another version, short periods, a crash after the start-up check) differ from the product in
// that one small file alone, and no test setting can reach the product.
#include <string>
#include <vector>

#include "agent/update/update.h"
#include "app/watch.h"
#include "tray/tray_app.h"

namespace app {

struct Variant {
  std::string version;
  // Key-list texts: the built-in key, then the build's further keys.
  std::vector<std::string> releaseKeys;
  agent::UpdatePeriods update;
  WatchPeriods watch;
  tray::TrayPeriods tray;
  bool crashAfterStartCheck = false;
};

Variant BuildVariant();

}  // namespace app
