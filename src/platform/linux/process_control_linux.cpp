/*
 * Kills processes by the executable they run, as /proc shows it, and answers questions about this
 * process's id and rights.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace platform {

int KillByExecutable(const std::string& path, int except) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int killed = 0;
  // Linux adds this suffix to the link once the running file is unlinked or renamed over, so
  // processes started from the old file match too.
  const std::string replaced = path + " (deleted)";
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips entries that are not process ids, such as "self".
    if (*end != '\0' || pid <= 0 || pid == except) continue;
    char buf[PATH_MAX];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0) continue;
    std::string exe(buf, size_t(n));
    if ((exe == path || exe == replaced) && ::kill(pid_t(pid), SIGKILL) == 0) ++killed;
  }
  ::closedir(proc);
  return killed;
}

bool CanExecute(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

int ProcessID() { return static_cast<int>(::getpid()); }

bool Elevated() { return ::geteuid() == 0; }

}  // namespace platform
