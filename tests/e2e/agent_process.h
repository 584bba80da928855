#pragma once
// The real agent executable as a child process on a data directory, and what the end-to-end
// tests read back: its log, the state of its mpv processes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

template <class Pred>
bool waitFor(Pred cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// `mirvane-agent run` with its output in <dir>/stdout; stopped (SIGTERM, then SIGKILL after 15 s)
// when the object goes.
class AgentProcess {
 public:
  AgentProcess() = default;
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess() { stop(); }

  // False when the process could not be started.
  bool start(const fs::path& dir, const std::string& server, const std::string& mpv, const std::string& mpvArgs) {
    return spawn(
        dir, {MIRVANE_AGENT_EXE, "run", "-data", dir.string(), "-server", server, "-mpv", mpv, "-mpv-args", mpvArgs});
  }

  // Any command line run the same way (the agent under a runner); args[0] without a slash is
  // looked for on the search path.
  bool spawn(const fs::path& dir, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = (dir / "stdout").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Waits up to limit for the process to end by itself: its exit status, 128 + the signal that
  // ended it, or -1 while it still runs.
  int WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (!waitFor([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit)) return -1;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }

  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (WaitExit(15s) >= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// The records of the agent's log in dir with this message.
inline std::vector<json> logLines(const fs::path& dir, const std::string& msg) {
  std::ifstream f(dir / "agent.log");
  std::vector<json> out;
  for (std::string l; std::getline(f, l);) {
    auto j = json::parse(l, nullptr, false);
    if (j.is_object() && j.value("msg", "") == msg) out.push_back(j);
  }
  return out;
}

// Sends one command to the mpv of an output over its socket; the reply's "data", or null.
inline json mpvGet(const fs::path& sock, const std::string& property) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return nullptr;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = json{{"command", {"get_property", property}}, {"request_id", 4242}}.dump() + "\n";
  (void)!::write(fd, req.data(), req.size());
  std::string buf;
  char chunk[4096];
  json out = nullptr;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t nl;
    bool done = false;
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto line = json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      if (line.is_object() && line.value("request_id", 0) == 4242) {
        out = line.value("error", "") == "success" ? line["data"] : json(nullptr);
        done = true;
      }
    }
    if (done) break;
  }
  ::close(fd);
  return out;
}

// The pid of the mpv process serving the socket.
inline pid_t mpvOf(const fs::path& sock) {
  std::string needle = "--input-ipc-server=" + sock.string();
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find(needle) != std::string::npos && cmd.find("mpv") != std::string::npos) return std::stoi(name);
  }
  return -1;
}

}  // namespace e2e
