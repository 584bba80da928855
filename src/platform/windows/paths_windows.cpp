// The variables are Windows' own; the known folders answer when a service's environment lacks one.
#include <shlobj.h>

#include <cstdlib>

#include "platform/paths.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? windows::Narrow(v) : "";
}

std::string knownFolder(const wchar_t* name, REFKNOWNFOLDERID id) {
  if (auto v = env(name); !v.empty()) return v;
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) out = windows::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

std::string ProgramFilesDir() { return knownFolder(L"ProgramFiles", FOLDERID_ProgramFiles); }
std::string ProgramDataDir() { return knownFolder(L"ProgramData", FOLDERID_ProgramData); }
std::string LocalAppDataDir() { return knownFolder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }

}  // namespace platform
