#include "platform/host.h"
#include "platform/windows/wide.h"

namespace platform {

std::string HostName() {
  wchar_t name[256];
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
  return windows::Narrow(std::wstring_view(name, n));
}

std::vector<std::string> PreferredUILanguages() {
  ULONG count = 0, size = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size == 0) return {};
  std::wstring buf(size, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buf.data(), &size)) return {};
  // A list of names, each ended by a zero, the list by another.
  std::vector<std::string> out;
  for (size_t at = 0; at < buf.size() && buf[at] != L'\0';) {
    size_t end = buf.find(L'\0', at);
    if (end == std::wstring::npos) end = buf.size();
    out.push_back(windows::Narrow(std::wstring_view(buf).substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

void UseUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace platform
