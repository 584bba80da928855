/*
 * Lets one holder at a time take a named lock in a directory, using flock on a file there. The
 * lock lasts as long as its descriptor stays open, so the kernel drops it even when the process
 * dies. Release closes the descriptor and leaves the file in place.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "platform/session_lock.h"

namespace platform {

base::Result<std::string> SessionRuntimeDir() {
  const char* d = std::getenv("XDG_RUNTIME_DIR");
  if (!d || !*d) return base::Error("XDG_RUNTIME_DIR is not set: no desktop session to run in");
  return std::string(d);
}

const char kTrayLockName[] = "mirvane-tray.lock";

base::Result<std::unique_ptr<SessionLock>> SessionLock::Acquire(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::OSError("open", path, errno);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    // A null pointer without an error means someone else holds the lock.
    if (err == EWOULDBLOCK) return std::unique_ptr<SessionLock>();
    return base::OSError("lock", path, err);
  }
  return std::unique_ptr<SessionLock>(new SessionLock(fd));
}

SessionLock::~SessionLock() { Release(); }

void SessionLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace platform
