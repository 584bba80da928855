// The desktop as the tray meets it on Windows: the user's first preferred interface language, the
// temporary directory GetTempPath gives, and notepad for the log.
#include <windows.h>

#include <vector>

#include "platform/detached.h"
#include "platform/host.h"
#include "platform/windows/wide.h"
#include "tray/control_client.h"
#include "tray/shell.h"
#include "tray/tray_core.h"

namespace tray {

const TrayTexts& trayTexts() {
  const auto names = platform::PreferredUILanguages();
  return trayTexts(TrayLanguageOf(names.empty() ? std::string() : names.front()));
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return ".";
  std::wstring dir(buf, n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return platform::windows::Narrow(dir);
}

base::Status OpenInViewer(const std::string& path) {
  std::string native = path;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return platform::StartDetached("notepad.exe", {native});
}

}  // namespace tray
