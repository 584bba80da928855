#include "platform/thread.h"
#include "platform/windows/wide.h"

namespace platform {

// SetThreadDescription is looked up, not linked: Windows versions before 10 1607 lack it, and a
// name is worth no failure to start.
void NameThisThread(const std::string& name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set) set(GetCurrentThread(), windows::Wide(name.substr(0, 15)).c_str());
}

}  // namespace platform
