// A stand-in for a build of the agent in Windows' tests, where a shell script cannot be one: a
// small program whose behaviour is written after its own bytes (fake_build.h), so that each copy
// is another build with its own hash.
//   version=V   what the word "version" prints
//   exit=N      the status for any other word (0 by default)
//   log=PATH    each start appends its arguments there, one line per start
//   pid=PATH    each start writes its process ID there
//   wait=1      any other word waits until the process is killed
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

std::map<std::string, std::string> settings() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::ifstream f(std::filesystem::path(std::wstring(self, n)), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // The appended text is the last one after the marker (the marker's own bytes are earlier).
  std::string marker = "\n#fake-build";
  marker += "\n";
  std::map<std::string, std::string> out;
  size_t at = bytes.rfind(marker);
  if (at == std::string::npos) return out;
  std::istringstream lines(bytes.substr(at + marker.size()));
  for (std::string line; std::getline(lines, line);) {
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto s = settings();
  std::string word = argc > 1 ? argv[1] : "";
  if (word == "version") {
    // A line feed alone, as the agent writes it.
    _setmode(_fileno(stdout), _O_BINARY);
    std::printf("%s\n", s["version"].c_str());
    return 0;
  }
  if (!s["log"].empty()) {
    std::ofstream log(s["log"], std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    log << "\n";
  }
  if (!s["pid"].empty()) std::ofstream(s["pid"], std::ios::trunc) << GetCurrentProcessId() << "\n";
  if (s["wait"] == "1") {
    for (;;) Sleep(1000);
  }
  return s["exit"].empty() ? 0 : std::atoi(s["exit"].c_str());
}
