// The agent's service in Windows' service control manager: an own-process service started with the
// system, restarted by the manager 2 s after a failure, with an event-log source of its name.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "platform/service.h"
#include "platform/stop_signal.h"
#include "platform/windows/service_config.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

using windows::Wide;

// How long starting or stopping may take before the action reports a failure; the agent stops
// within its own 30 s bound.
constexpr auto kStateLimit = std::chrono::seconds(60);
constexpr auto kStatePoll = std::chrono::milliseconds(100);

constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

class Handle {
 public:
  explicit Handle(SC_HANDLE h = nullptr) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

base::Status installEventSource(const std::string& name) {
  HKEY key = nullptr;
  std::wstring path = std::wstring(kEventLogKey) + Wide(name);
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) return windows::SystemError("event log source", DWORD(r));
  // EventCreate's messages take any text, so the source needs no message file of its own.
  const std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  r = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                     DWORD((file.size() + 1) * sizeof(wchar_t)));
  if (r == ERROR_SUCCESS)
    r = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return windows::SystemError("event log source", DWORD(r));
  return base::Ok();
}

void removeEventSource(const std::string& name) {
  std::wstring path = std::wstring(kEventLogKey) + Wide(name);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
}

class ServiceControlManager final : public ServiceManager {
 public:
  explicit ServiceControlManager(ServiceConfig c) : c_(std::move(c)) {}

  base::Status Install() override {
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return windows::SystemError("open the service manager", GetLastError());
    if (Handle old(OpenServiceW(scm.get(), Wide(c_.name).c_str(), SERVICE_QUERY_STATUS)); old)
      return base::Error("service " + c_.name + " already exists");
    const std::wstring commandLine = Wide(windows::ServiceCommandLine(c_));
    std::wstring account;
    if (!c_.userName.empty()) account = Wide(c_.userName);
    Handle svc(CreateServiceW(scm.get(), Wide(c_.name).c_str(), Wide(c_.displayName).c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine.c_str(),
                              nullptr, nullptr, nullptr, account.empty() ? nullptr : account.c_str(), nullptr));
    if (!svc) return windows::SystemError("create service " + c_.name, GetLastError());
    auto st = configure(svc.get());
    if (st) st = installEventSource(c_.name);
    if (!st) {
      // Half a service would make the next install fail with "already exists".
      DeleteService(svc.get());
      removeEventSource(c_.name);
    }
    return st;
  }

  base::Status Uninstall() override {
    auto svc = open(DELETE);
    if (!svc) return svc.error();
    if (!DeleteService((*svc)->get())) return windows::SystemError("delete service " + c_.name, GetLastError());
    removeEventSource(c_.name);
    return base::Ok();
  }

  base::Status Start() override {
    auto svc = open(SERVICE_START | SERVICE_QUERY_STATUS);
    if (!svc) return svc.error();
    if (!StartServiceW((*svc)->get(), 0, nullptr)) {
      DWORD err = GetLastError();
      if (err != ERROR_SERVICE_ALREADY_RUNNING) return windows::SystemError("start " + c_.name, err);
    }
    return waitFor((*svc)->get(), SERVICE_RUNNING, "start");
  }

  base::Status Stop() override {
    auto svc = open(SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return svc.error();
    SERVICE_STATUS s{};
    if (!ControlService((*svc)->get(), SERVICE_CONTROL_STOP, &s)) {
      DWORD err = GetLastError();
      if (err != ERROR_SERVICE_NOT_ACTIVE) return windows::SystemError("stop " + c_.name, err);
    }
    return waitFor((*svc)->get(), SERVICE_STOPPED, "stop");
  }

  base::Status Restart() override {
    if (auto st = Stop(); !st) return st;
    return Start();
  }

  base::Result<ServiceState> Status() override {
    auto svc = open(SERVICE_QUERY_STATUS);
    if (!svc) return svc.error();
    auto s = query((*svc)->get());
    if (!s) return s.error();
    if (*s == SERVICE_RUNNING) return ServiceState::Running;
    if (*s == SERVICE_STOPPED) return ServiceState::Stopped;
    return ServiceState::Unknown;
  }

 private:
  base::Result<std::unique_ptr<Handle>> open(DWORD access) {
    Handle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return windows::SystemError("open the service manager", GetLastError());
    auto svc = std::make_unique<Handle>(OpenServiceW(scm.get(), Wide(c_.name).c_str(), access));
    if (!*svc) {
      DWORD err = GetLastError();
      if (err == ERROR_SERVICE_DOES_NOT_EXIST) return base::Error("the service is not installed");
      return windows::SystemError("open service " + c_.name, err);
    }
    return svc;
  }

  base::Status configure(SC_HANDLE svc) {
    std::wstring description = Wide(c_.description);
    SERVICE_DESCRIPTIONW d{description.data()};
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d))
      return windows::SystemError("describe service", GetLastError());
    auto recovery = windows::RecoveryOf(c_);
    if (!recovery) return recovery.error();
    if (!recovery->restart) return base::Ok();
    SC_ACTION action{SC_ACTION_RESTART, DWORD(recovery->delay.count())};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = DWORD(recovery->resetPeriod.count());
    fa.cActions = 1;
    fa.lpsaActions = &action;
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &fa))
      return windows::SystemError("set the recovery action", GetLastError());
    // A service that reports itself stopped with an error (the agent's exit status 3) counts as a
    // failure too, not only a process that dies.
    // Wine knows no such setting (ERROR_INVALID_LEVEL); Windows has had it since Vista.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
        GetLastError() != ERROR_INVALID_LEVEL)
      return windows::SystemError("set the recovery action", GetLastError());
    return base::Ok();
  }

  static base::Result<DWORD> query(SC_HANDLE svc) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &needed))
      return windows::SystemError("query service", GetLastError());
    return s.dwCurrentState;
  }

  base::Status waitFor(SC_HANDLE svc, DWORD want, const char* action) {
    const auto deadline = std::chrono::steady_clock::now() + kStateLimit;
    for (;;) {
      auto s = query(svc);
      if (!s) return s.error();
      if (*s == want) return base::Ok();
      // A start that ends stopped failed: no use waiting for the limit.
      if (want == SERVICE_RUNNING && *s == SERVICE_STOPPED)
        return base::Error(std::string(action) + " " + c_.name + ": the service stopped");
      if (std::chrono::steady_clock::now() >= deadline)
        return base::Error(std::string(action) + " " + c_.name + ": still not done after " +
                           std::to_string(kStateLimit.count()) + "s");
      std::this_thread::sleep_for(kStatePoll);
    }
  }

  ServiceConfig c_;
};

// The service's side of the service manager: its state as the manager sees it.
struct ServiceRun {
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  const std::function<int()>* body = nullptr;
  std::wstring name;
  int exitStatus = 0;
};

ServiceRun* activeRun = nullptr;  // written before the dispatcher starts, read by its threads
std::atomic<bool> dispatched{false};

void report(DWORD state, DWORD waitHint = 0) {
  auto& s = activeRun->status;
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWaitHint = waitHint;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++s.dwCheckPoint;
  SetServiceStatus(activeRun->handle, &s);
}

DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      report(SERVICE_STOP_PENDING, 35000);
      RaiseStopSignal();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  dispatched = true;
  activeRun->handle = RegisterServiceCtrlHandlerExW(activeRun->name.c_str(), onControl, nullptr);
  if (!activeRun->handle) return;
  report(SERVICE_START_PENDING, 10000);
  // The agent's Start returns at once; its failure ends the body with status 1 before any stop.
  report(SERVICE_RUNNING);
  int status = (*activeRun->body)();
  activeRun->exitStatus = status;
  auto& s = activeRun->status;
  // Any other status than 0 is a failure, which the manager answers with the recovery action.
  s.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  s.dwServiceSpecificExitCode = DWORD(status);
  report(SERVICE_STOPPED);
}

}  // namespace

SystemdPaths SystemdPaths::FromEnvironment() { return {}; }

// Windows has one service manager, which needs no paths.
std::unique_ptr<ServiceManager> NewSystemdManager(ServiceConfig config, SystemdPaths) {
  return std::make_unique<ServiceControlManager>(std::move(config));
}

int RunAsService(const std::string& name, const std::function<int()>& body) {
  ServiceRun run;
  run.body = &body;
  run.name = Wide(name);
  activeRun = &run;
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) {
    activeRun = nullptr;
    return run.exitStatus;
  }
  activeRun = nullptr;
  // Started from a console or the session task: the stop request is the console's.
  return body();
}

bool StartedAsService() { return dispatched.load(); }

}  // namespace platform
