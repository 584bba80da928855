// The desktop as the tray meets it on Windows: the user's first preferred interface language, the
// temporary directory GetTempPath gives, and notepad for the log.
#include <windows.h>

#include <vector>

#include "platform/detached.h"
#include "platform/windows/wide.h"
#include "tray/control_client.h"
#include "tray/shell.h"
#include "tray/tray_core.h"

namespace tray {

const TrayTexts& trayTexts() {
  ULONG count = 0, size = 0;
  std::string first;
  if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) && size > 0) {
    std::vector<wchar_t> names(size);
    // A list of names, each ended by a NUL: the first is the user's own choice.
    if (GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &size) && count > 0)
      first = platform::windows::Narrow(names.data());
  }
  return trayTexts(TrayLanguageOf(first));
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
