/*
 * Starts child processes, waits for them, kills them and finds executables. Start resolves the
 * program, builds its argv and hands a job to one lasting thread that forks; the child prepares
 * itself and execs, or sends an errno back through a pipe. In the resulting Process, Kill and
 * WaitFor share the reaped flag under one mutex, so that a pid already given back to the system is
 * not signalled. Wait and Exited both go through WaitFor, which sleeps on a pidfd or, without one,
 * polls.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/process_backend.h"

extern char** environ;

namespace platform {

namespace {

// One request to the Spawner: path, argv and opts go in, and pid or err comes out, with pid left
// at -1 on failure. It lives on the caller's stack, and its pointers stay valid because run
// returns only after done.
struct SpawnJob {
  const char* path = nullptr;
  char* const* argv = nullptr;
  StartOptions opts;
  int pid = -1;
  int err = 0;
  bool done = false;
};

// Closes every descriptor from lo up except keep: with lo 3 and keep 7, it closes 3 to 6, then 8
// and up. Where close_range fails, plain loops do it, the last one up to 4095.
void closeFrom(int lo, int keep) {
  if (keep >= lo) {
    if (keep > lo && close_range(unsigned(lo), unsigned(keep - 1), 0) != 0) {
      for (int fd = lo; fd < keep; ++fd) close(fd);
    }
    lo = keep + 1;
  }
  if (close_range(unsigned(lo), UINT_MAX, 0) != 0) {
    for (int fd = lo; fd < 4096; ++fd) {
      if (fd != keep) close(fd);
    }
  }
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childExec(const SpawnJob& j, pid_t parent, int devnull, int errfd) {
  auto fail = [errfd](int e) {
    [[maybe_unused]] auto n = write(errfd, &e, sizeof e);
    _exit(127);
  };
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have died before the line above took effect.
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Exec resets caught signals by itself but passes ignored ones on, so each is set back to
  // default here. The refusal for SIGKILL and SIGSTOP does not matter.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  if (j.opts.nullStdin && dup2(devnull, 0) < 0) fail(errno);
  if (j.opts.stdoutFd >= 0) {
    if (dup2(j.opts.stdoutFd, 1) < 0) fail(errno);
  } else if (j.opts.nullStdout && dup2(devnull, 1) < 0) {
    fail(errno);
  }
  // This comes after descriptor 1 has its final target, so that stderr follows stdout to it.
  if (j.opts.stderrToStdout) {
    if (dup2(1, 2) < 0) fail(errno);
  } else if (j.opts.nullStderr && dup2(devnull, 2) < 0) {
    fail(errno);
  }
  // errfd must survive to report a failed execve; a successful one closes it through O_CLOEXEC.
  closeFrom(3, errfd);
  execve(j.path, j.argv, environ);
  fail(errno);
  _exit(127);
}

void spawn(SpawnJob& j) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    j.err = errno;
    return;
  }
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) childExec(j, parent, devnull, pipefd[1]);
  // Saved now, as the closes below may change errno.
  int forkErr = errno;
  // While the parent held this end, the read below would never see the end of the pipe after a
  // successful exec.
  close(pipefd[1]);
  if (devnull >= 0) close(devnull);
  if (pid < 0) {
    close(pipefd[0]);
    j.err = forkErr;
    return;
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  // A whole int is the child's errno. That child is reaped here, since no Process will exist to do
  // it.
  if (n == sizeof childErr) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    j.err = childErr;
    return;
  }
  j.pid = pid;
}

// Forks every child. PR_SET_PDEATHSIG fires when the forking *thread* ends, so children are forked
// by this one thread that lives as long as the process; a child started from a short-lived task
// (a control request, say) must not die with that task.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed, like its thread
    return *s;
  }

  void run(SpawnJob& j) {
    std::unique_lock lk(mu_);
    queue_.push_back(&j);
    cv_.notify_all();
    // The condition variable serves the loop and all waiting callers, so both sides use
    // notify_all: waking just one thread could pick one whose condition is still false.
    cv_.wait(lk, [&] { return j.done; });
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    for (;;) {
      SpawnJob* j;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        j = queue_.front();
        queue_.pop_front();
      }
      // Runs without the lock, so other callers can queue jobs during a fork.
      spawn(*j);
      std::lock_guard lk(mu_);
      j->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SpawnJob*> queue_;  // guarded by mu_
};

bool isExecutableFile(const std::string& p, std::string* why) {
  struct stat sb;
  if (stat(p.c_str(), &sb) != 0) {
    if (why) *why = base::ErrnoText(errno);
    return false;
  }
  if (!S_ISREG(sb.st_mode) || (sb.st_mode & 0111) == 0) {
    if (why) *why = S_ISDIR(sb.st_mode) ? "is a directory" : "permission denied";
    return false;
  }
  return true;
}

}  // namespace

struct Process::State {
  std::mutex mu;
  bool reaped = false;  // guarded by mu
  int status = -1;      // guarded by mu
  // Set once in the constructor and read without the lock; -1 when there is none.
  int pidfd = -1;
};

Process::Process(int pid, int pidfd) : pid_(pid), st_(std::make_unique<State>()) { st_->pidfd = pidfd; }

Process::~Process() {
  if (st_->pidfd >= 0) close(st_->pidfd);
}

base::Result<std::shared_ptr<Process>> Process::Start(const std::string& bin, const std::vector<std::string>& args,
                                                      const StartOptions& opts) {
  std::string path = bin;
  if (bin.find('/') == std::string::npos) {
    auto found = LookPath(bin);
    if (!found) return found.error();
    path = *found;
  }
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  // argv[0] keeps the name as the caller gave it, while path holds the file found for it.
  words.push_back(bin);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Taken only once words is complete: growing the vector could move the strings and leave these
  // pointers dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  SpawnJob j;
  j.path = path.c_str();
  j.argv = argv.data();
  j.opts = opts;
  Spawner::get().run(j);
  if (j.pid < 0) return base::OSError("fork/exec", path, j.err);
  // -1 on kernels without pidfds: waits then poll instead.
  int pidfd = int(syscall(SYS_pidfd_open, j.pid, 0));
  return std::shared_ptr<Process>(new Process(j.pid, pidfd));
}

base::Status Process::Kill() {
  // Held across the kill as well, so WaitFor cannot reap the child between the test and the
  // signal.
  std::lock_guard lk(st_->mu);
  // While unreaped the pid cannot be reused, so the signal reaches our child.
  if (st_->reaped) return base::Ok();
  if (kill(pid_, SIGKILL) != 0 && errno != ESRCH) return base::OSError("kill", errno);
  return base::Ok();
}

bool Process::Exited() { return WaitFor(std::chrono::nanoseconds(0)).has_value(); }

int Process::Wait() {
  for (;;) {
    if (auto st = WaitFor(std::chrono::hours(1))) return *st;
  }
}

std::optional<int> Process::WaitFor(std::chrono::nanoseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  auto tryReap = [this]() -> std::optional<int> {
    std::lock_guard lk(st_->mu);
    if (st_->reaped) return st_->status;
    int ws = 0;
    // WNOHANG keeps the time under the lock short, so a long wait does not hold up Kill.
    pid_t r = waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      st_->reaped = true;
      // Follows the shell's convention: exit(3) gives 3, and death by SIGKILL, signal 9, gives
      // 137.
      st_->status = WIFEXITED(ws) ? WEXITSTATUS(ws) : WIFSIGNALED(ws) ? 128 + WTERMSIG(ws) : -1;
      return st_->status;
    }
    // The real status is lost in this case, so it stays -1.
    if (r < 0 && errno == ECHILD) {  // reaped behind our back
      st_->reaped = true;
      return st_->status;
    }
    return std::nullopt;
  };
  for (;;) {
    // Reaping comes before the clock is checked, so even a wait of zero, as Exited uses, looks
    // once.
    if (auto st = tryReap()) return st;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (st_->pidfd >= 0) {
      pollfd p{st_->pidfd, POLLIN, 0};
      // left was rounded down, so one more millisecond avoids waking just short of the deadline.
      // The cap of a minute keeps the value within an int; the loop then goes round again.
      poll(&p, 1, int(std::min<long long>(left.count() + 1, 60'000)));
    } else {
      // Without a pidfd an exit is noticed up to about 10 ms late.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

base::Result<std::string> LookPath(const std::string& name) {
  if (name.empty()) return base::Error("empty program name");
  if (name.find('/') != std::string::npos) {
    std::string why;
    if (isExecutableFile(name, &why)) return name;
    return base::Error(base::Quote(name) + ": " + why);
  }
  const char* env = getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  // With PATH "/usr/bin::bin:/bin" only /usr/bin and /bin are searched, in that order, and the
  // first match wins. After the last entry start is one past the size, which ends the loop.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // Relative entries (".", "") would make the result depend on the working directory.
    if (dir.empty() || dir[0] != '/') continue;
    std::string p = dir + "/" + name;
    if (isExecutableFile(p, nullptr)) return p;
  }
  return base::Error(base::Quote(name) + ": executable file not found in PATH");
}

base::Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::OSError("executable path", errno);
  // readlink writes no terminator, so its count sets the length.
  buf.resize(size_t(n));
  return buf;
}

// A memory file, so a child that writes much never blocks on a full pipe.
base::Result<int> OpenCaptureFile(const std::string& what) {
  int fd = ::memfd_create("captured-output", MFD_CLOEXEC);
  if (fd < 0) return base::OSError("capture output of", what, errno);
  return fd;
}

std::string ReadAndCloseCaptureFile(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // The child shares the descriptor's file position and leaves it after its output. pread uses
    // its own offset and so starts at 0 without a seek.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  ::close(fd);
  return out;
}

void CloseCaptureFile(int fd) { ::close(fd); }

}  // namespace platform
