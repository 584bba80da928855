#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

base::Status StartDetached(const std::string& bin, const std::vector<std::string>& args) {
  auto path = LookPath(bin);
  if (!path) return path.error();
  std::vector<std::string> all = {*path};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The grandchild reports a failed exec through the pipe, which closes on a successful one.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::Error(base::OSError("start", *path, errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return base::Error(base::OSError("start", *path, err));
  }
  if (pid == 0) {
    // Async-signal-safe calls only from here on.
    ::close(pipefd[0]);
    ::setsid();
    if (::fork() != 0) _exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv.data(), environ);
    int err = errno;
    [[maybe_unused]] auto n = ::write(pipefd[1], &err, sizeof err);
    _exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(pipefd[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipefd[0]);
  if (n == sizeof err) return base::Error(base::OSError("start", *path, err));
  return base::Ok();
}

int KillByExecutable(const std::string& path, int except) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  int killed = 0;
  const std::string replaced = path + " (deleted)";
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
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

bool Elevated() { return ::geteuid() == 0; }

}  // namespace platform
