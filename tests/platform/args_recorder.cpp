// A stand-in for schtasks and icacls in the session task's tests: appends its arguments, each in
// brackets, as one line to the file named by MIRVANE_RECORD, and copies the file given after /XML
// to that name plus ".xml". When an argument equals MIRVANE_RECORD_FAIL it refuses, as the real
// tools do, with a line of output and status 1.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

int wmain(int argc, wchar_t** argv) {
  const wchar_t* record = _wgetenv(L"MIRVANE_RECORD");
  const wchar_t* fail = _wgetenv(L"MIRVANE_RECORD_FAIL");
  if (!record) return 2;
  std::wstring line;
  for (int i = 1; i < argc; ++i) line += std::wstring(L"[") + argv[i] + L"]";
  line += L"\n";
  int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, line.data(), int(line.size()), utf8.data(), n, nullptr, nullptr);
  if (FILE* f = _wfopen(record, L"ab")) {
    std::fwrite(utf8.data(), 1, utf8.size(), f);
    std::fclose(f);
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wcscmp(argv[i], L"/XML") != 0) continue;
    std::ifstream in(std::filesystem::path(argv[i + 1]), std::ios::binary);
    std::ofstream out(std::filesystem::path(std::wstring(record) + L".xml"), std::ios::binary);
    out << std::string(std::istreambuf_iterator<char>(in), {});
  }
  for (int i = 1; fail && i < argc; ++i) {
    if (std::wcscmp(argv[i], fail) == 0) {
      std::wprintf(L"ERROR: refused %ls\n", fail);
      return 1;
    }
  }
  return 0;
}
