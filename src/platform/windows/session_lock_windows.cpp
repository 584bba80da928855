// One process per desktop session on Windows: a named mutex in the session's own namespace
// ("Local\"), held by its existence rather than its ownership, so that any thread may let it go.
// The system closes the handle, and so drops the lock, when the holder ends.
#include "base/fs.h"
#include "platform/paths.h"
#include "platform/session_lock.h"
#include "platform/windows/wide.h"

namespace platform {

base::Result<std::string> SessionRuntimeDir() {
  std::string d = LocalAppDataDir();
  if (d.empty()) return base::Error("LOCALAPPDATA is not set: no user session to run in");
  return d;
}

const char kTrayLockName[] = "MirvaneTray";

namespace {

// A kernel object's name may hold any character but the backslash.
std::string slashed(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

}  // namespace

base::Result<std::unique_ptr<SessionLock>> SessionLock::Acquire(const std::string& dir, const std::string& name) {
  // The session's own directory keeps the plain name, which other programs may look for; any other
  // directory (a test's) is part of the name.
  auto session = SessionRuntimeDir();
  const bool own = session && slashed(*session) == slashed(dir);
  const std::string object = own ? "Local\\" + name : "Local\\mirvane-lock:" + slashed(dir + "/" + name);
  HANDLE h = CreateMutexW(nullptr, FALSE, windows::Wide(object).c_str());
  DWORD err = GetLastError();
  if (!h) return base::OSError("lock", dir + "/" + name, windows::ErrnoOf(err));
  if (err == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return std::unique_ptr<SessionLock>();
  }
  // The handle's value fits in an int: Windows keeps handles within 32 bits for 32-bit processes.
  return std::unique_ptr<SessionLock>(new SessionLock(static_cast<int>(reinterpret_cast<intptr_t>(h))));
}

SessionLock::~SessionLock() { Release(); }

void SessionLock::Release() {
  if (fd_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
  fd_ = -1;
}

}  // namespace platform
