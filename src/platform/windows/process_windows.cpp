// Child processes on Windows. Every child goes into one job object that kills what it holds when
// its last handle closes; this process holds that handle until it ends, however it ends, so no
// child outlives it (nor the children's own children, which stay in the job).
#include <windows.h>

#include <tlhelp32.h>

#include <io.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cwctype>
#include <mutex>

#include "base/fs.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/process_backend.h"
#include "platform/windows/command_line.h"
#include "platform/windows/process_start.h"
#include "platform/windows/wide.h"

namespace platform {

namespace {

using windows::ErrnoOf;
using windows::Narrow;
using windows::Wide;

HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      // Breakaway lets a detached program leave when this process itself runs in the job of a parent.
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
      SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    return j;
  }();
  return job;
}

bool hasSeparator(const std::string& name) { return name.find_first_of("/\\:") != std::string::npos; }

bool isAbsolute(const std::string& p) {
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.starts_with("\\\\") ||
         p.starts_with("//");
}

bool endsWithProgramExtension(const std::string& p) {
  if (p.size() < 4) return false;
  std::string ext = p.substr(p.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext == ".exe" || ext == ".com";
}

bool isExecutableFile(const std::string& p, std::string* why) {
  DWORD attrs = GetFileAttributesW(Wide(p).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    if (why) *why = base::ErrnoText(ErrnoOf(GetLastError()));
    return false;
  }
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
    if (why) *why = "is a directory";
    return false;
  }
  // Windows runs a file by its extension; CreateProcess starts only programs.
  if (!endsWithProgramExtension(p)) {
    if (why) *why = "is not a program";
    return false;
  }
  return true;
}

// The names a program may have on disk: as given, else with ".exe", as the command prompt finds it.
std::vector<std::string> candidates(const std::string& name) {
  if (endsWithProgramExtension(name)) return {name};
  return {name, name + ".exe"};
}

std::wstring lowerNative(std::wstring p) {
  for (auto& c : p) c = c == L'/' ? L'\\' : wchar_t(std::towlower(c));
  return p;
}

}  // namespace

namespace windows {

base::Result<HANDLE> StartProcess(const std::string& path, const std::string& argv0,
                                  const std::vector<std::string>& args, const ChildStreams& streams, bool detached) {
  std::wstring cmd = Wide(CommandLine(argv0, args));
  std::wstring app = Wide(path);

  // The child gets its three streams and no other handle of this process.
  std::vector<HANDLE> inherited;
  auto inheritable = [&](HANDLE h) -> HANDLE {
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
      return nullptr;
    inherited.push_back(dup);
    return dup;
  };
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inheritable(streams.in);
  si.StartupInfo.hStdOutput = inheritable(streams.out);
  si.StartupInfo.hStdError = inheritable(streams.err);

  std::vector<char> attrBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  if (!inherited.empty()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      attrs = nullptr;
    }
    si.lpAttributeList = attrs;
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (attrs ? EXTENDED_STARTUPINFO_PRESENT : 0);
  if (detached) {
    flags |= DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  } else {
    // Suspended until it is in the job, so that nothing it starts escapes.
    flags |= CREATE_SUSPENDED;
    // Without a console of our own (a service, the tray) a console program would open a window.
    if (!GetConsoleWindow()) flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, !inherited.empty(), flags, nullptr, nullptr,
                           &si.StartupInfo, &pi);
  if (!ok && detached && GetLastError() == ERROR_ACCESS_DENIED) {
    // This process runs in a job that forbids leaving it: the program stays in that job.
    ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, !inherited.empty(),
                        flags & ~DWORD(CREATE_BREAKAWAY_FROM_JOB), nullptr, nullptr, &si.StartupInfo, &pi);
  }
  DWORD err = GetLastError();
  if (attrs) DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : inherited) CloseHandle(h);
  if (!ok) return base::OSError("start", path, ErrnoOf(err));
  if (!detached) {
    HANDLE job = childJob();
    if (!job || !AssignProcessToJobObject(job, pi.hProcess)) {
      err = GetLastError();
      TerminateProcess(pi.hProcess, kKilledStatus);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return base::OSError("start", path + " in the children's job", ErrnoOf(err));
    }
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

HANDLE NullDevice() {
  static HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
  return nul;
}

}  // namespace windows

struct Process::State {
  HANDLE handle = nullptr;
};

Process::Process(int pid, int) : pid_(pid), st_(std::make_unique<State>()) {}

Process::~Process() {
  if (st_->handle) CloseHandle(st_->handle);
}

base::Result<std::shared_ptr<Process>> Process::Start(const std::string& bin, const std::vector<std::string>& args,
                                                      const StartOptions& opts) {
  auto path = LookPath(bin);
  if (!path) return path.error();
  windows::ChildStreams s;
  s.in = opts.nullStdin ? windows::NullDevice() : GetStdHandle(STD_INPUT_HANDLE);
  if (opts.stdoutFd >= 0)
    s.out = reinterpret_cast<HANDLE>(_get_osfhandle(opts.stdoutFd));
  else
    s.out = opts.nullStdout ? windows::NullDevice() : GetStdHandle(STD_OUTPUT_HANDLE);
  if (opts.stderrToStdout)
    s.err = s.out;
  else
    s.err = opts.nullStderr ? windows::NullDevice() : GetStdHandle(STD_ERROR_HANDLE);
  auto h = windows::StartProcess(*path, bin, args, s, false);
  if (!h) return h.error();
  auto p = std::shared_ptr<Process>(new Process(int(GetProcessId(*h)), -1));
  p->st_->handle = *h;
  return p;
}

base::Status Process::Kill() {
  if (TerminateProcess(st_->handle, windows::kKilledStatus)) return base::Ok();
  DWORD err = GetLastError();
  // Ended already: Windows refuses to terminate it again.
  if (WaitForSingleObject(st_->handle, 0) == WAIT_OBJECT_0) return base::Ok();
  return base::OSError("kill", ErrnoOf(err));
}

bool Process::Exited() { return WaitFor(std::chrono::nanoseconds(0)).has_value(); }

int Process::Wait() {
  for (;;) {
    if (auto st = WaitFor(std::chrono::hours(1))) return *st;
  }
}

std::optional<int> Process::WaitFor(std::chrono::nanoseconds d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  DWORD wait = DWORD(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
  if (WaitForSingleObject(st_->handle, wait) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(st_->handle, &code)) return -1;
  return int(code);
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return base::Error("empty program name");
  if (hasSeparator(name)) {
    std::string why;
    for (const auto& c : candidates(name)) {
      std::string whyNot;
      if (isExecutableFile(c, &whyNot)) return c;
      if (why.empty()) why = whyNot;
    }
    return base::Error(base::Quote(name) + ": " + why);
  }
  const wchar_t* env = _wgetenv(L"PATH");
  std::string path = env ? Narrow(env) : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(';', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Relative entries would make the result depend on the working directory.
    if (!isAbsolute(dir)) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    for (const auto& c : candidates(dir + name)) {
      if (isExecutableFile(c, nullptr)) return c;
    }
  }
  return base::Error(base::Quote(name) + ": executable file not found in PATH");
}

base::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return base::OSError("executable path", ErrnoOf(GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

// A temporary file, deleted when closed, so a child that writes much never blocks on a full pipe.
base::Result<int> OpenCaptureFile(const std::string& what) {
  static std::atomic<unsigned> counter{0};
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  std::wstring file = std::wstring(tmp, n) + L"mirvane-output-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter++) + L".tmp";
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::OSError("capture output of", what, ErrnoOf(GetLastError()));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
  if (fd < 0) {
    CloseHandle(h);
    return base::OSError("capture output of", what, EMFILE);
  }
  return fd;
}

std::string ReadAndCloseCaptureFile(int fd) {
  std::string out;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  LARGE_INTEGER zero{};
  SetFilePointerEx(h, zero, nullptr, FILE_BEGIN);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  _close(fd);
  return out;
}

void CloseCaptureFile(int fd) { _close(fd); }

int KillByExecutable(const std::string& path, int except) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  const std::wstring want = lowerNative(Wide(path));
  int killed = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == 0 || int(e.th32ProcessID) == except) continue;
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID);
    if (!p) continue;
    wchar_t image[32768];
    DWORD len = sizeof image / sizeof image[0];
    if (QueryFullProcessImageNameW(p, 0, image, &len) && lowerNative(std::wstring(image, len)) == want &&
        TerminateProcess(p, windows::kKilledStatus)) {
      ++killed;
    }
    CloseHandle(p);
  }
  CloseHandle(snap);
  return killed;
}

bool CanExecute(const std::string& path) { return isExecutableFile(path, nullptr); }

int ProcessID() { return int(GetCurrentProcessId()); }

bool Elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) && elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

}  // namespace platform
