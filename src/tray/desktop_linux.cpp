// The desktop as the tray meets it on Linux: the user's language and temporary directory, and the
// viewer a file opens in.
#include <cstdlib>

#include "platform/detached.h"
#include "tray/control_client.h"
#include "tray/shell.h"
#include "tray/tray_core.h"

namespace tray {

const TrayTexts& trayTexts() {
  return trayTexts(trayLanguage([](const char* n) { return std::getenv(n); }));
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

base::Status OpenInViewer(const std::string& path) { return platform::StartDetached("xdg-open", {path}); }

}  // namespace tray
