#pragma once
// The tray application: the start with its one-per-session lock, the menu, the click handler and
// the status poller, over any notification-area icon facility.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "tray/shell.h"
#include "tray/tray_core.h"

namespace tray {

struct TrayPeriods {
  std::chrono::milliseconds poll{2000};
  // How long the start waits for the desktop's notification host (it may come up after the tray
  // at log-in).
  std::chrono::milliseconds hostWait{10000};
};

struct TrayConfig {
  std::string dataDir;
  std::string version;
  // The user's temporary directory: the tray's log and the log view.
  std::string tempDir;
  // The desktop session's runtime directory: the lock and the icons; empty when there is none.
  std::string runtimeDir;
  // The installed executable a relaunch starts.
  std::string installedPath;
  TrayPeriods periods;
  // The icon facility, its icons in iconDir.
  std::function<base::Result<std::unique_ptr<Shell>>(const std::string& iconDir, std::chrono::milliseconds hostWait)>
      openShell;
  // Starts a tray from an executable (startTray).
  std::function<base::Status(const std::string& executable)> startTray;
  // The version an executable reports; the relaunch starts only a build of the agent's version.
  std::function<base::Result<std::string>(const std::string& executable)> versionOf;
  // Opens a file in the desktop's viewer without waiting.
  std::function<base::Status(const std::string& path)> openFile;
  // Called with what ends the icon once it is up, and with a no-op once it is gone: a stop
  // request (the end of the session) is to call the latest one. May be empty.
  std::function<void(std::function<void()> stop)> onStop;
};

// The whole application; returns the exit status: 0 when the icon was closed, relaunched or
// another tray runs in this session, 1 when the desktop lacks what it needs.
int runTray(const TrayConfig& cfg);

// The name of the icon (its PNG without ".png") in a colour.
std::string iconName(Colour c);

}  // namespace tray
