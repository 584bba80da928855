// The fake mpv.exe: notes its arguments (one line, in the file "starts") and its pid (in "pids")
// in its own directory, as the Linux script does, then sleeps until it is killed.
//
// With MIRVANE_FAKE_MPV_SERVE set it also serves the pipe of its --input-ipc-server as an idle
// mpv would: every request succeeds with no data and is noted in "commands", and "quit" ends it
// (noted in "quits"). Without it the test's own server answers on the pipe, or nobody does when a
// test wants a deaf mpv.
#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/windows/wide.h"

namespace {

std::filesystem::path ownDir() {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, len)).parent_path();
}

void answer(HANDLE h) {
  std::string buf;
  char chunk[4096];
  DWORD n = 0;
  while (ReadFile(h, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    buf.append(chunk, n);
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      auto req = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (!req.is_object()) continue;
      std::ofstream(ownDir() / "commands", std::ios::app) << req.dump() << "\n";
      auto id = req.value("request_id", int64_t{0});
      auto cmd = req.contains("command") && req["command"].is_array() && !req["command"].empty()
                     ? req["command"][0].get<std::string>()
                     : "";
      const std::string out = R"({"data":null,"request_id":)" + std::to_string(id) +
                              R"(,"error":"success"})"
                              "\n";
      DWORD put = 0;
      WriteFile(h, out.data(), DWORD(out.size()), &put, nullptr);
      if (cmd == "quit") {
        std::ofstream(ownDir() / "quits", std::ios::app) << "quit\n";
        ExitProcess(0);
      }
    }
  }
  CloseHandle(h);
}

void serve(const std::wstring& pipe) {
  for (bool first = true;; first = false) {
    HANDLE h = CreateNamedPipeW(pipe.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    if (ConnectNamedPipe(h, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)
      std::thread(answer, h).detach();
    else
      CloseHandle(h);
  }
}

}  // namespace

int main() {
  const std::filesystem::path dir = ownDir();
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::string line;
  std::wstring pipe;
  for (int i = 1; i < n; ++i) {
    line += (i > 1 ? " " : "") + platform::windows::Narrow(argv[i]);
    std::wstring_view a = argv[i];
    if (a.starts_with(L"--input-ipc-server=")) pipe = a.substr(19);
  }
  LocalFree(argv);
  std::ofstream(dir / "starts", std::ios::app) << line << "\n";
  std::ofstream(dir / "pids", std::ios::app) << GetCurrentProcessId() << "\n";
  const wchar_t* serving = _wgetenv(L"MIRVANE_FAKE_MPV_SERVE");
  if (serving && *serving && !pipe.empty()) serve(pipe);
  Sleep(INFINITE);
}
