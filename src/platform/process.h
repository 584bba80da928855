#pragma once
// Child processes: start with arguments, kill, wait with or without a deadline, find a program on
// the search path, and the running executable's own path.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct StartOptions {
  // The child's standard streams: /dev/null when set, otherwise the parent's own.
  bool nullStdin = true;
  bool nullStdout = false;
  bool nullStderr = false;
  // When set, the child's standard output is this descriptor (nullStdout is then ignored).
  int stdoutFd = -1;
  // The child's standard error goes where its standard output goes (nullStderr is then ignored).
  bool stderrToStdout = false;
};

// A started child. The child never outlives this process: it is killed when the parent process
// ends, however it ends. Any thread may call any method; several may wait at once.
class Process {
 public:
  // Starts bin (a path; a bare name is looked up on the search path) with args after argv[0].
  static base::Result<std::shared_ptr<Process>> Start(const std::string& bin, const std::vector<std::string>& args,
                                                      const StartOptions& opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }
  // Forced termination; succeeds when the child has already ended.
  base::Status Kill();
  // Waits for the end and returns the exit status (128 + the signal number for a signal).
  int Wait();
  // Waits at most d; empty while the child still runs.
  std::optional<int> WaitFor(std::chrono::nanoseconds d);
  bool Exited();

  struct State;

 private:
  Process(int pid, int pidfd);
  int pid_;
  std::unique_ptr<State> st_;
};

// The path of an executable file: a name with a slash is checked and returned as given, a bare
// name is searched in the directories of PATH (relative entries are skipped).
base::Result<std::string> LookPath(const std::string& name);

struct RunOutcome {
  int status = -1;     // the exit status (128 + the signal number for a signal)
  std::string output;  // everything written to standard output
};
// Runs bin with args (never through a shell), its standard output captured, for at most limit;
// a child that takes longer is killed ("\"<bin> <first arg>\": no answer within <limit>").
// withErrors captures its standard error into the same output, so nothing reaches the terminal.
base::Result<RunOutcome> RunCaptured(const std::string& bin, const std::vector<std::string>& args,
                                     std::chrono::nanoseconds limit, bool withErrors = false);

// The absolute path of the running executable.
base::Result<std::string> ExecutablePath();

// Kills (SIGKILL) every process whose executable is the file at path, also one whose file has
// since been replaced, except the process except. Returns how many were signalled.
int KillByExecutable(const std::string& path, int except);

// Whether this process may run the file at path.
bool CanExecute(const std::string& path);

// How the name of an executable file ends on this system.
#ifdef _WIN32
inline constexpr char kExecutableSuffix[] = ".exe";
#else
inline constexpr char kExecutableSuffix[] = "";
#endif

// The id of the running process.
int ProcessID();

// Whether this process has administrator rights (effective user id 0).
bool Elevated();

}  // namespace platform
