#include "platform/host.h"
#include "platform/windows/wide.h"

namespace platform {

std::string HostName() {
  wchar_t name[256];
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) return "";
  return windows::Narrow(std::wstring_view(name, n));
}

}  // namespace platform
