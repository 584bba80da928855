// Prints what Windows' service manager holds for one service, one "key=value" a line, as the
// service test under Wine reads it back: Wine keeps the recovery action but never fires it.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Null gives an empty string. With a length of -1 the first call counts the terminating zero too:
// for "abc" n is 4 and the string is made 3 long.
std::string narrow(const wchar_t* w) {
  if (!w) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // A failed conversion leaves n at 0, which must not become a length of -1.
  std::string s(n > 0 ? n - 1 : 0, '\0');
  // The call writes n bytes, one more than size(): the last is the zero that falls on the string's
  // own terminator.
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// Asks for the size, then fetches. An empty vector means failure. The strings a T points to lie in
// the same buffer, so the caller must keep the vector while it reads them.
template <class T>
std::vector<BYTE> config2(SC_HANDLE svc, DWORD level) {
  DWORD needed = 0;
  QueryServiceConfig2W(svc, level, nullptr, 0, &needed);
  // When the first call leaves needed at 0, the buffer still has room for one whole T, so a result
  // that isn't empty can be cast to T.
  std::vector<BYTE> buf(needed > sizeof(T) ? needed : sizeof(T));
  if (!QueryServiceConfig2W(svc, level, buf.data(), DWORD(buf.size()), &needed)) buf.clear();
  return buf;
}

}  // namespace

// Exits with 2 unless given exactly one argument, else with 0 even for a service that isn't there;
// only the installed= line tells.
int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceW(scm, argv[1], SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS) : nullptr;
  if (!svc) {
    std::printf("installed=0\n");
  } else {
    std::printf("installed=1\n");
    DWORD needed = 0;
    // This call only learns the size, since the strings follow the structure in one buffer.
    QueryServiceConfigW(svc, nullptr, 0, &needed);
    std::vector<BYTE> buf(needed);
    if (QueryServiceConfigW(svc, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()), needed, &needed)) {
      auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
      std::printf("type=%lu\nstart=%lu\nbinary=%s\ndisplay=%s\naccount=%s\n", c->dwServiceType, c->dwStartType,
                  narrow(c->lpBinaryPathName).c_str(), narrow(c->lpDisplayName).c_str(),
                  narrow(c->lpServiceStartName).c_str());
    }
    if (auto d = config2<SERVICE_DESCRIPTIONW>(svc, SERVICE_CONFIG_DESCRIPTION); !d.empty())
      std::printf("description=%s\n", narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription).c_str());
    if (auto f = config2<SERVICE_FAILURE_ACTIONSW>(svc, SERVICE_CONFIG_FAILURE_ACTIONS); !f.empty()) {
      auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(f.data());
      std::printf("reset=%lu\nactions=", fa->dwResetPeriod);
      // Pairs of type and delay in milliseconds: a restart after two seconds, then no action,
      // prints as 1/2000,0/0.
      for (DWORD i = 0; i < fa->cActions; ++i)
        std::printf("%s%lu/%lu", i ? "," : "", DWORD(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay);
      std::printf("\n");
    } else {
      std::printf("failure_actions=unknown to this system\n");
    }
    // Only an unknown level gets a line of its own; other failures print nothing for the flag.
    if (auto f = config2<SERVICE_FAILURE_ACTIONS_FLAG>(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG); !f.empty())
      std::printf("failure_flag=%d\n",
                  reinterpret_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(f.data())->fFailureActionsOnNonCrashFailures);
    else if (GetLastError() == ERROR_INVALID_LEVEL)
      std::printf("failure_flag=unknown to this system\n");
    SERVICE_STATUS s{};
    if (QueryServiceStatus(svc, &s))
      std::printf("state=%lu\nexit=%lu/%lu\n", s.dwCurrentState, s.dwWin32ExitCode, s.dwServiceSpecificExitCode);
    CloseServiceHandle(svc);
  }
  if (scm) CloseServiceHandle(scm);
  // Looked up whether or not the service exists, so a registration left behind after removal still
  // shows.
  std::wstring key = std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + argv[1];
  wchar_t file[512] = {};
  // RegGetValueW counts in bytes, so this is 1024 for 512 UTF-16 units.
  DWORD size = sizeof file;
  DWORD types = 0, typesSize = sizeof types;
  // The file name is printed as stored, with its variables unexpanded. Both values must be there,
  // or the line stays empty.
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                   file, &size) == ERROR_SUCCESS &&
      RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"TypesSupported", RRF_RT_REG_DWORD, nullptr, &types, &typesSize) ==
          ERROR_SUCCESS)
    std::printf("eventlog=%s/%lu\n", narrow(file).c_str(), types);
  else
    std::printf("eventlog=\n");
  return 0;
}
