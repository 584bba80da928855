#pragma once
// A Wine prefix of a test's own, for what changes a Windows system as a whole (services, scheduled
// tasks, the machine's registry, Program Files), and the Windows programs run in it. The first
// prefix of a test program is made with wineboot (about 20 s); each later one is a copy of it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

struct WineRun {
  int status = -1;  // the program's exit status; -1 when it did not end within its limit
  std::string out;
  std::string err;
};

// A path of this machine as a Windows program sees it (Wine's drive Z: is the root).
inline std::string windowsPath(const fs::path& p) {
  std::string s = "Z:" + p.string();
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Runs argv with the environment given (NAME=value entries added to this process's) and its
// output in files under dir; stdin is /dev/null. Killed after limit.
inline WineRun runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& dir,
                       std::chrono::seconds limit) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.push_back(*e);
  for (const auto& e : env) {
    const std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(envs, [&](const std::string& x) { return x.rfind(name, 0) == 0; });
    envs.push_back(e);
  }
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string out = (dir / "run.out").string(), err = (dir / "run.err").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  WineRun r;
  if (rc != 0) return r;
  auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      r.out = slurp(out);
      r.err = slurp(err) + "\n(killed after " + std::to_string(limit.count()) + " s)";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // A Windows program's text output ends its lines with CR LF.
  auto lines = [](std::string s) {
    std::string t;
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) t += s[i];
    return t;
  };
  r.out = lines(slurp(out));
  r.err = lines(slurp(err));
  return r;
}

class WinePrefix {
 public:
  // A fresh prefix at dir/prefix; false from ok() when Wine could not make it.
  explicit WinePrefix(const fs::path& dir) : dir_(dir), prefix_(dir / "prefix") {
    fs::create_directories(dir_);
    const fs::path tmpl = templatePrefix();
    if (tmpl.empty()) return;
    ok_ = copyPrefix(tmpl, prefix_);
    // The server and its services, started apart, keep no test's output open.
    if (ok_) serverUp();
  }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;
  ~WinePrefix() {
    if (ok_) runWith({kWineServer, "-k"}, env(), dir_, std::chrono::seconds(30));
  }

  bool ok() const { return ok_; }
  const fs::path& path() const { return prefix_; }
  // A path inside the prefix's drive C:, such as "Program Files/Mirvane".
  fs::path driveC(const std::string& rel) const { return prefix_ / "drive_c" / rel; }

  // wine64 with args in this prefix.
  WineRun Wine(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    args.insert(args.begin(), kWine);
    return runWith(args, env(), dir_, limit);
  }
  std::vector<std::string> env() const {
    return {"WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml="};
  }

 private:
  static constexpr const char* kWine = "/usr/lib/wine/wine64";
  static constexpr const char* kWineServer = "/usr/lib/wine/wineserver";

  // Windows' own files, most of a prefix's 700 MB, are never written to: they are linked, not
  // copied, so a prefix takes a second.
  static bool copyPrefix(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path rel = it->path().lexically_relative(from);
      const fs::path dest = to / rel;
      if (it->is_symlink(ec)) {
        fs::copy_symlink(it->path(), dest, ec);
      } else if (it->is_directory(ec)) {
        fs::create_directories(dest, ec);
      } else if (rel.string().starts_with("drive_c/windows/")) {
        fs::create_hard_link(it->path(), dest, ec);
      } else {
        fs::copy_file(it->path(), dest, ec);
      }
      if (ec) return false;
    }
    return !ec;
  }

  // Kept up until the prefix goes: a server without programs of the session would end, and its
  // services with it, between two steps of a test.
  static void serverUp(const std::vector<std::string>& env, const fs::path& dir) {
    runWith({"sh", "-c", std::string(kWineServer) + " -p </dev/null >/dev/null 2>&1 &"}, env, dir,
            std::chrono::seconds(30));
  }
  void serverUp() const {
    serverUp(env(), dir_);
    (void)Wine({"wineboot"}, std::chrono::seconds(60));
  }

  // One prefix made by wineboot per test program, copied for each test, and removed at its end.
  struct Template {
    fs::path dir;
    fs::path prefix;
    Template() {
      char pattern[] = "/tmp/mirvane-wine-template-XXXXXX";
      if (!mkdtemp(pattern)) return;
      dir = pattern;
      const fs::path made = dir / "prefix";
      const std::vector<std::string> env = {"WINEPREFIX=" + made.string(), "WINEDEBUG=-all",
                                            "WINEDLLOVERRIDES=mscoree,mshtml="};
      serverUp(env, dir);
      WineRun r = runWith({kWine, "wineboot", "-i"}, env, dir, std::chrono::seconds(180));
      // Everything written to the prefix is on disk once its server has ended.
      runWith({kWineServer, "-k"}, env, dir, std::chrono::seconds(60));
      runWith({kWineServer, "-w"}, env, dir, std::chrono::seconds(60));
      if (r.status == 0 && fs::exists(made / "system.reg")) prefix = made;
    }
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;
    ~Template() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  };
  static fs::path templatePrefix() {
    static const Template made;
    return made.prefix;
  }

  fs::path dir_;
  fs::path prefix_;
  bool ok_ = false;
};

}  // namespace e2e
