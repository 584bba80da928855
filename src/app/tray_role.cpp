#include "app/tray_role.h"

#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "app/host.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/stop_signal.h"
#include "tray/control_client.h"
#include "tray/shell.h"
#include "tray/start_tray.h"
#include "tray/tray_app.h"

namespace app {

int RunTray(const CommandLine& line, const Variant& variant, const std::string& executable) {
  tray::TrayConfig cfg;
  cfg.dataDir = line.flags.data;
  cfg.version = variant.version;
  cfg.tempDir = tray::tempDir();
  cfg.installedPath = platform::ProgramFilesDir() + "/Mirvane/mirvane-agent" + platform::kExecutableSuffix;
  cfg.periods = variant.tray;
  cfg.openShell = [module = tray::desktopModulePath(executable)](const std::string& iconDir,
                                                                 std::chrono::milliseconds hostWait) {
    return tray::openDesktopShell(module, iconDir, hostWait);
  };
  cfg.startTray = tray::startTray;
  cfg.versionOf = [](const std::string& exe) -> base::Result<std::string> {
    auto out = platform::RunCaptured(exe, {"version"}, std::chrono::seconds(5));
    if (!out) return out.error();
    if (out->status != 0) return base::Error("version: exit status " + std::to_string(out->status));
    std::string v = out->output;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    return v;
  };
  cfg.openFile = tray::OpenInViewer;

  // The end of the session (SIGTERM) closes the icon as its menu does; before the icon is up it
  // ends the process at once. Blocked before the toolkit starts threads that would take them.
  struct StopHook {
    std::mutex mu;
    std::function<void()> stop;  // guarded by mu
  };
  auto hook = std::make_shared<StopHook>();
  platform::BlockStopSignals();
  std::thread([hook] {
    platform::WaitForStopSignal();
    std::lock_guard lk(hook->mu);
    if (!hook->stop) std::_Exit(1);
    hook->stop();
  }).detach();
  cfg.onStop = [hook](std::function<void()> stop) {
    std::lock_guard lk(hook->mu);
    hook->stop = std::move(stop);
  };
  return tray::runTray(cfg);
}

}  // namespace app
