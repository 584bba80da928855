// The fake mpv.exe: notes its arguments (one line, in the file "starts") and its pid (in "pids")
// in its own directory, as the Linux script does, then sleeps until it is killed.
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/windows/wide.h"

int main() {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::filesystem::path dir = std::filesystem::path(std::wstring(self, len)).parent_path();
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::string line;
  for (int i = 1; i < n; ++i) line += (i > 1 ? " " : "") + platform::windows::Narrow(argv[i]);
  LocalFree(argv);
  std::ofstream(dir / "starts", std::ios::app) << line << "\n";
  std::ofstream(dir / "pids", std::ios::app) << GetCurrentProcessId() << "\n";
  Sleep(INFINITE);
}
