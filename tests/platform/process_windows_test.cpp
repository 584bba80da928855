// Child processes on Windows: the command line a child splits back into the same arguments, exit
// statuses, kill, waits, the search path, captured output, and that a child (and its own children)
// never outlive their parent. The children are this program, started in a mode its environment names.
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "platform/detached.h"
#include "platform/process.h"
#include "platform/windows/command_line.h"
#include "platform/windows/wide.h"
#include "support/helpers.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;

// Unset or empty means a normal test run; any other value turns the program into a child.
const wchar_t* kMode = L"MIRVANE_PROCESS_TEST_MODE";

// A child copies the environment when it starts, so tests set the mode just before starting one
// and clear it straight after. Left set, it would also reach children started later. An empty
// value removes the variable.
void setMode(const std::string& mode) { _wputenv_s(kMode, windows::Wide(mode).c_str()); }

// Asks the system for the command line because this runs during static initialization, before main
// has received its arguments. Entry 0 is the program and is skipped. The array is one allocation,
// released by a single LocalFree.
std::vector<std::string> ownArguments() {
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(windows::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// args: each argument on a line of its own, in brackets. exit:<n>. sleep. talk: a line on standard
// output and one on standard error. touch:<file>. middle:<file>: starts a sleeping child, writes
// its pid to the file and sleeps.
[[maybe_unused]] const bool childMode = [] {
  const wchar_t* raw = _wgetenv(kMode);
  // Returning lets the program go on to main and the tests. The modes below never return: they
  // exit or sleep inside this initializer.
  if (!raw || !*raw) return false;
  const std::string mode = windows::Narrow(raw);
  // Cleared at once so that processes started from here do not inherit the mode.
  setMode("");
  if (mode == "args") {
    for (const auto& a : ownArguments()) std::cout << "[" << a << "]\n";
    // _Exit does not flush C++ streams, so without this the output could be lost.
    std::cout.flush();
    std::_Exit(0);
  }
  if (mode.starts_with("exit:")) std::_Exit(std::stoi(mode.substr(5)));
  if (mode == "talk") {
    std::cout << "out" << std::endl;
    std::cerr << "err" << std::endl;
    std::_Exit(3);
  }
  if (mode.starts_with("touch:")) {
    // The temporary stream is closed by the end of this statement, before _Exit skips the
    // remaining destructors.
    std::ofstream(mode.substr(6)) << "here";
    std::_Exit(0);
  }
  if (mode.starts_with("middle:")) {
    setMode("sleep");
    auto child = Process::Start(*ExecutablePath(), {});
    setMode("");
    // A failed start is written as pid 0, which the waiting test does not accept.
    std::ofstream(mode.substr(7)) << (child ? (*child)->Pid() : 0) << "\n";
  }
  // Reached by "sleep", by "middle" once its pid is written, and by any mode not known above. Such
  // a child runs until it is killed.
  Sleep(INFINITE);
  std::_Exit(0);
}();

// Starts this program in a mode.
std::shared_ptr<Process> startSelf(const std::string& mode, const std::vector<std::string>& args = {}) {
  setMode(mode);
  auto p = Process::Start(*ExecutablePath(), args);
  setMode("");
  // A failed start is reported here and returned as null, so callers check the pointer before
  // using it.
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : nullptr;
}

// Opening the process is not enough, since an ended one can still be opened while somebody holds a
// handle to it. A process handle becomes signalled at exit, so a zero wait that times out means it
// is still running.
bool alive(int pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!h) return false;
  bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}

TEST(CommandLine, ArgumentsComeBackWhole) {
  struct Case {
    std::string arg;
    // The exact text expected on the command line. An empty argument needs its quotes, or it would
    // disappear when the line is split.
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"C:\\dir\\", "C:\\dir\\"},              // backslashes alone mean nothing
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // doubled before the closing quote
      {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},  // two, then a quote: five and the quote
      {"--input-ipc-server=\\\\.\\pipe\\x", "--input-ipc-server=\\\\.\\pipe\\x"},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) {
    EXPECT_EQ(windows::QuoteArgument(c.arg), c.quoted) << c.arg;
    args.push_back(c.arg);
  }
  // Split by the system, as every child does.
  const std::string line = windows::CommandLine("C:\\Program Files\\x\\prog.exe", args);
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(windows::Wide(line).c_str(), &n);
  // One more than the cases, for the program name in front.
  ASSERT_EQ(n, int(cases.size()) + 1) << line;
  EXPECT_EQ(windows::Narrow(argv[0]), "C:\\Program Files\\x\\prog.exe");
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(windows::Narrow(argv[i + 1]), cases[i].arg) << line;
  LocalFree(argv);

  // And by a real child, through a captured run.
  setMode("args");
  auto run = RunCaptured(*ExecutablePath(), args, 30s);
  setMode("");
  ASSERT_TRUE(run) << run.error().Text();
  std::string want;
  // The brackets make empty arguments and outer blanks visible in the comparison.
  for (const auto& a : args) want += "[" + a + "]\n";
  std::string got = run->output;
  // The child's text mode output turns each \n into CR LF.
  std::erase(got, '\r');
  EXPECT_EQ(got, want);
}

TEST(Process, ExitStatusAndWaits) {
  for (int status : {0, 7, 255}) {
    auto p = startSelf("exit:" + std::to_string(status));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(), status);
    EXPECT_TRUE(p->Exited());
    EXPECT_EQ(p->Wait(), status) << "a second wait gives the same status";
    EXPECT_TRUE(p->Kill()) << "killing an ended child is fine";
  }
}

TEST(Process, KillEndsAWaitOnAnotherThread) {
  auto p = startSelf("sleep");
  ASSERT_TRUE(p);
  // The child sleeps without end, so the deadline passes first and the result is empty.
  EXPECT_FALSE(p->WaitFor(30ms).has_value());
  EXPECT_FALSE(p->Exited());
  std::optional<int> seen;
  // Wait may begin before or after the kill; both must give the same status. The join comes before
  // seen is read, so it needs no lock.
  std::thread waiter([&] { seen = p->Wait(); });
  ASSERT_TRUE(p->Kill());
  waiter.join();
  // 128 + 9, the form a shell gives to a death by signal 9.
  EXPECT_EQ(seen, 137) << "a killed child reads as Linux's SIGKILL";
  EXPECT_EQ(p->WaitFor(1s), 137);
}

TEST(Process, StartFailures) {
  // A name with a separator is taken as a path and reported as a missing file, whereas the bare
  // name further down is searched for on PATH.
  auto missing = Process::Start("C:/nonexistent/prog.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "\"C:/nonexistent/prog.exe\": no such file or directory");
  auto notFound = Process::Start("no-such-program-anywhere", {});
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().Text(), "\"no-such-program-anywhere\": executable file not found in PATH");
}

TEST(Process, ChildrenDieWithTheirParentsChildren) {
  testutil::TempDir tmp("mvproc");
  const std::string pidFile = tmp / "pid";
  auto middle = startSelf("middle:" + pidFile);
  ASSERT_TRUE(middle);
  int grandchild = 0;
  // The file can exist before the number is in it, so reading is repeated until a positive pid
  // comes out.
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(pidFile);
    return bool(f >> grandchild) && grandchild > 0;
  }));
  EXPECT_TRUE(alive(grandchild));
  // Only the middle process is killed; the grandchild has to end as a consequence.
  ASSERT_TRUE(middle->Kill());
  EXPECT_EQ(middle->Wait(), 137);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); })) << "orphaned child still runs";
}

TEST(LookPath, FindsProgramsOnlyInAbsoluteEntries) {
  testutil::TempDir tmp("mvpath");
  namespace fs = std::filesystem;
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "a" / "tool.exe");  // a directory is no program
  fs::create_directories(dir / "b");
  fs::create_directories(dir / "cwd");
  std::ofstream(dir / "a" / "plain") << "no program without its extension";
  std::ofstream(dir / "b" / "plain.exe") << "MZ";
  // A decoy: the test moves into this directory, so honouring the "." entry of the PATH below
  // would find this copy first.
  std::ofstream(dir / "cwd" / "plain.exe") << "MZ";

  // Copied into a string because the pointer from _wgetenv may not outlast a change to the
  // variable.
  const std::wstring oldPath = _wgetenv(L"PATH") ? _wgetenv(L"PATH") : L"";
  const fs::path oldCwd = fs::current_path();
  fs::current_path(dir / "cwd");
  const std::string a = (dir / "a").string(), b = (dir / "b").string();
  _wputenv_s(L"PATH", windows::Wide(".;cwd;;" + a + ";" + b + ";relative").c_str());
  auto plain = LookPath("plain");
  auto tool = LookPath("tool");
  // PATH and the working directory are restored before the first ASSERT, which would leave the
  // function early. Windows also cannot remove a directory that is some process's working
  // directory, so the temporary one could not be deleted.
  _wputenv_s(L"PATH", oldPath.c_str());
  fs::current_path(oldCwd);

  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(fs::path(*plain), fs::path(b + "\\plain.exe")) << "neither the working directory nor a file without .exe";
  EXPECT_FALSE(tool);
  // The given separator is kept and just the extension is added.
  EXPECT_EQ(*LookPath(b + "/plain"), b + "/plain.exe") << "a path without its extension";
  EXPECT_FALSE(LookPath(a + "/plain"));
  EXPECT_FALSE(LookPath(a + "/tool.exe"));
  EXPECT_TRUE(CanExecute(b + "/plain.exe"));
  EXPECT_FALSE(CanExecute(a + "/plain"));
}

TEST(RunCaptured, OutputStatusAndDeadline) {
  struct Case {
    // Whether standard error is captured too. If so, both streams arrive in one string in the
    // order they were written.
    bool withErrors;
    std::string output;
  };
  for (const auto& c : {Case{false, "out\n"}, Case{true, "out\nerr\n"}}) {
    setMode("talk");
    auto run = RunCaptured(*ExecutablePath(), {}, 30s, c.withErrors);
    setMode("");
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_EQ(run->status, 3);
    // The C runtime writes text mode: line ends come as CR LF.
    std::string out = run->output;
    std::erase(out, '\r');
    EXPECT_EQ(out, c.output);
  }
  setMode("sleep");
  auto slow = RunCaptured(*ExecutablePath(), {"arg"}, 200ms);
  setMode("");
  ASSERT_FALSE(slow);
  // The message quotes the command line, and its start depends on where this program lies, so only
  // the end is compared.
  EXPECT_TRUE(slow.error().Text().ends_with(" arg\": no answer within 200ms")) << slow.error().Text();
}

TEST(StartDetached, RunsTheProgramOnItsOwn) {
  testutil::TempDir tmp("mvdetach");
  const std::string file = tmp / "touched";
  setMode("touch:" + file);
  auto st = StartDetached(*ExecutablePath(), {});
  setMode("");
  ASSERT_TRUE(st) << st.error().Text();
  // Success only tells that the program was started, so its effect is polled for.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(file); }));
  EXPECT_FALSE(StartDetached("no-such-program-anywhere", {}));
}

TEST(KillByExecutable, EndsEveryProcessOfThatFileButTheExcepted) {
  testutil::TempDir tmp("mvkill");
  const std::string copy = tmp / "victim.exe";
  // Runs from a copy because matching on this program's own file would include the test itself.
  std::filesystem::copy_file(*ExecutablePath(), copy);
  setMode("sleep");
  auto one = Process::Start(copy, {});
  auto two = Process::Start(copy, {});
  setMode("");
  ASSERT_TRUE(one && two);
  // Two processes run from the copy and one is excepted, so the count of killed ones is 1.
  EXPECT_EQ(KillByExecutable(copy, (*two)->Pid()), 1);
  EXPECT_EQ((*one)->Wait(), 137);
  EXPECT_FALSE((*two)->Exited());
  // Windows does not delete the file of a running program, so the second child has to be gone
  // before the temporary directory is cleaned up.
  ASSERT_TRUE((*two)->Kill());
  (*two)->Wait();
}

TEST(ExecutablePath, IsThisProgram) {
  auto p = ExecutablePath();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(std::filesystem::path(*p).filename(), "platform_test.exe");
}

}  // namespace
}  // namespace platform
