#pragma once
// What keeps one process of a kind per desktop session.
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// The desktop session's runtime directory, $XDG_RUNTIME_DIR; fails with a text naming it when unset.
base::Result<std::string> SessionRuntimeDir();

// The tray's lock: the file "mirvane-tray.lock" on Linux; on Windows, in the session's own
// directory, the mutex "Local\MirvaneTray".
extern const char kTrayLockName[];

// A lock that one process of a desktop session holds at a time: a flock'ed file in the session's
// runtime directory. The system drops it when the holder ends, however it ends.
class SessionLock {
 public:
  // Null when another process holds the lock; fails when the file cannot be opened or locked.
  static base::Result<std::unique_ptr<SessionLock>> Acquire(const std::string& dir, const std::string& name);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  // Lets another process take the lock while this one still runs.
  void Release();

 private:
  explicit SessionLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
