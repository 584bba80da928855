/*
 * Starts a program that outlives its caller and is not its child. A double fork orphans the
 * grandchild, which runs the program in a new session, and a close-on-exec pipe brings the errno
 * of a failed exec back, so the caller gets a start error but never an exit status.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/fs.h"
#include "platform/detached.h"
#include "platform/process.h"

extern char** environ;

namespace platform {

base::Status StartDetached(const std::string& bin, const std::vector<std::string>& args) {
  auto path = LookPath(bin);
  if (!path) return path.error();
  std::vector<std::string> all = {*path};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers aim into the strings of all, which must stay unchanged until execve. They are
  // built before the fork because the child may not allocate.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The grandchild reports a failed exec through the pipe, which closes on a successful one.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::OSError("start", *path, errno);
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return base::OSError("start", *path, err);
  }
  if (pid == 0) {
    // Async-signal-safe calls only from here on.
    ::close(pipefd[0]);
    ::setsid();
    // The middle process exits at once, so the waitpid below returns quickly. The grandchild is
    // not the session's leader and so cannot pick up a controlling terminal.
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
  if (n == sizeof err) return base::OSError("start", *path, err);
  return base::Ok();
}

}  // namespace platform
