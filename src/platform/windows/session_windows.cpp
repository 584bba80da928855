// The installation in a user's session on Windows: a Task Scheduler task that runs the supervisor
// at the user's log-on, and the tray's value in the machine's Run key.
#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "platform/detached.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/windows/service_config.h"
#include "platform/windows/task_xml.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

using windows::kTaskName;
using windows::Narrow;
using windows::Wide;

// The environment's windir wins when it is set and not empty. GetWindowsDirectoryW returns 0 on
// failure and the needed size when the buffer is too small, so only a length between the two is a
// path; otherwise the usual directory stands in.
std::string windowsDir() {
  if (const wchar_t* w = _wgetenv(L"windir"); w && *w) return Narrow(w);
  wchar_t buf[MAX_PATH];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? Narrow(std::wstring_view(buf, n)) : "C:\\Windows";
}

// The result carries no trailing separator, because installTask appends one with the file name:
// "C:\Temp\" becomes "C:\Temp". The limit of 3 keeps a drive's root, "C:\", whole. When the system
// gives no path, the current directory serves.
std::string tempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n > 0 && n <= MAX_PATH ? Narrow(std::wstring_view(buf, n)) : ".";
  while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

// schtasks with args; its output, standard and error together, goes into the error.
base::Status schtasks(const SessionPaths& p, const std::vector<std::string>& args) {
  auto r = RunCaptured(p.schtasks, args, p.callLimit, true);
  if (!r) return r.error().Wrap("schtasks");
  // A program that ran but exited with a status other than 0 is a failure too. If it printed
  // nothing, the status is the message, as in "schtasks: exit status 1".
  if (r->status != 0) {
    std::string said = base::TrimSpace(r->output);
    return base::Error("schtasks: " + (said.empty() ? "exit status " + std::to_string(r->status) : said));
  }
  return base::Ok();
}

}  // namespace

// A variable that is set but empty counts as unset, so the struct's own default stays.
SessionPaths SessionPaths::FromEnvironment() {
  SessionPaths p;
  if (const char* v = std::getenv("MIRVANE_SCHTASKS"); v && *v) p.schtasks = v;
  if (const char* v = std::getenv("MIRVANE_ICACLS"); v && *v) p.icacls = v;
  return p;
}

// The account comes from this process's token; the environment lookup passed in is not used, which
// is why installTask can pass an empty one.
base::Result<SessionUser> InvokingUser(const std::function<const char*(const char*)>&) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return windows::SystemError("look up the account", GetLastError());
  DWORD size = 0;
  // This call has no buffer and is expected to fail: it only reports the size that the second call
  // needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size ? size : 1, '\0');
  BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  // Read before CloseHandle, which may overwrite the thread's last error.
  DWORD err = GetLastError();
  CloseHandle(token);
  if (!ok) return windows::SystemError("look up the account", err);
  wchar_t name[256], domain[256];
  DWORD nameLen = 256, domainLen = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, name, &nameLen, domain,
                         &domainLen, &use))
    return windows::SystemError("look up the account", GetLastError());
  SessionUser u;
  // The DOMAIN\name form goes into both the icacls grant and the task's UserId elements.
  u.name = Narrow(domain) + "\\" + Narrow(name);
  return u;
}

bool RunsAs(const SessionUser&) { return true; }

// The order matters: the account must be known before the grant and the XML name it, and the task
// must be registered before /Run can start it. If only /Run fails, the error is returned and the
// task stays registered.
base::Result<bool> installTask(const SessionPaths& p, const TaskSpec& t) {
  TaskSpec spec = t;
  if (spec.user.name.empty()) {
    auto user = InvokingUser({});
    if (!user) return user.error();
    spec.user = *user;
  }
  // The agent in the user's session writes its data. The program stays the administrators': the
  // service and every user's tray may run the same file, so a user who could replace it could run
  // code as them (the session's agent then does not update itself, as on Linux).
  (void)RunCaptured(p.icacls, {t.data, "/grant", spec.user.name + ":(OI)(CI)M", "/T"}, p.callLimit, true);

  const std::string file = tempDir() + "\\mirvane-task.xml";
  const std::string xml = windows::Utf16File(windows::RenderTaskXml(spec, windows::ConsoleHost(windowsDir())));
  if (auto st = WriteFileAtomic(file, xml, {.mode = 0600}); !st) return st.error();
  // /F replaces a task of the same name without asking, so installing again updates it.
  auto st = schtasks(p, {"/Create", "/TN", kTaskName, "/XML", file, "/F"});
  // The file is removed before the result is looked at, so it goes after a failed /Create as well.
  // An error in removing it is ignored.
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(Wide(file)), ec);
  if (!st) return st.error();
  if (auto run = schtasks(p, {"/Run", "/TN", kTaskName}); !run) return run.error();
  return true;
}

// A query that could not be run counts as "no task", just as a status other than 0 does.
bool taskExists(const SessionPaths& p) {
  auto r = RunCaptured(p.schtasks, {"/Query", "/TN", kTaskName}, p.callLimit, true);
  return r && r->status == 0;
}

// Ends the running instance first, since deleting a task does not stop what it started. Both
// results are dropped, so a task that is absent or idle is no error.
void removeTask(const SessionPaths& p) {
  (void)RunCaptured(p.schtasks, {"/End", "/TN", kTaskName}, p.callLimit, true);
  (void)RunCaptured(p.schtasks, {"/Delete", "/TN", kTaskName, "/F"}, p.callLimit, true);
}

// The value is in the machine's hive, so it applies to every user who logs on, and writing it
// takes administrator rights. RegCreateKeyExW opens the key if it is there already.
base::Status trayAutostart(const SessionPaths&, const std::string& exe) {
  HKEY key = nullptr;
  LSTATUS r =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, windows::kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  // Registry calls return their error code directly; GetLastError would not have it.
  if (r != ERROR_SUCCESS) return windows::SystemError("Run key", DWORD(r));
  const std::wstring data = Wide(windows::TrayRunValue(windows::ConsoleHost(windowsDir()), exe));
  // The size is in bytes and includes the terminating null, as REG_SZ asks: 10 characters make 22
  // bytes.
  r = RegSetValueExW(key, Wide(windows::kTrayValue).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                     DWORD((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return windows::SystemError("Run key", DWORD(r));
  return base::Ok();
}

void removeTrayAutostart(const SessionPaths&) {
  HKEY key = nullptr;
  // Opens without creating: where there is no key, there is nothing to remove.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, windows::kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  // Only the tray's value goes; other programs keep theirs under the same key.
  RegDeleteValueW(key, Wide(windows::kTrayValue).c_str());
  RegCloseKey(key);
}

base::Status StartInSession(const SessionPaths&, const SessionUser&, const std::string& exe,
                            const std::vector<std::string>& args) {
  return StartDetached(exe, args);
}

}  // namespace platform
