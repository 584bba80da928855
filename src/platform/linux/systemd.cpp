#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/service.h"

namespace platform {

namespace {

// One argument of ExecStart: quoted, with the characters systemd treats specially escaped.
std::string execArg(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A path outside quotes: spaces and specifiers escaped.
std::string pathArg(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case ' ': out += "\\x20"; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out;
}

struct RunOutcome {
  int status = -1;
  std::string output;
};

// Runs argv with its standard output captured; never through a shell.
base::Result<RunOutcome> run(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error(std::string("pipe: ") + std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return base::Error(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  RunOutcome r;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  if (r.status == 127) return base::Error(argv[0] + ": not found");
  return r;
}

class Systemd : public ServiceManager {
 public:
  Systemd(ServiceConfig c, SystemdPaths p) : c_(std::move(c)), p_(std::move(p)) {}

  base::Status Install() override {
    std::error_code ec;
    if (std::filesystem::exists(unitPath(), ec)) return base::Error("service " + c_.name + " already exists");
    std::filesystem::create_directories(p_.unitDir, ec);
    std::string tmp = unitPath() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << RenderUnitFile(c_);
      f.close();
      if (!f) return base::Error("write " + unitPath() + ": " + std::strerror(errno));
    }
    ::chmod(tmp.c_str(), 0644);
    if (std::rename(tmp.c_str(), unitPath().c_str()) != 0) {
      std::remove(tmp.c_str());
      return base::Error("write " + unitPath() + ": " + std::strerror(errno));
    }
    if (auto st = systemctl({"enable", unitName()}); !st) return st;
    return systemctl({"daemon-reload"});
  }

  base::Status Uninstall() override {
    if (auto st = systemctl({"disable", unitName()}); !st) return st;
    if (std::remove(unitPath().c_str()) != 0 && errno != ENOENT)
      return base::Error("remove " + unitPath() + ": " + std::strerror(errno));
    return systemctl({"daemon-reload"});
  }

  base::Status Start() override { return control("start"); }
  base::Status Stop() override { return control("stop"); }
  base::Status Restart() override { return control("restart"); }

  base::Result<ServiceState> Status() override {
    if (!installed()) return base::Error("the service is not installed");
    auto r = run({p_.systemctl, "is-active", unitName()});
    if (!r) return r.error();
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out == "active") return ServiceState::Running;
    if (out == "inactive" || out == "failed") return ServiceState::Stopped;
    if (r->status != 0 && out.empty()) return base::Error("systemctl is-active: exit status " + std::to_string(r->status));
    return ServiceState::Unknown;
  }

 private:
  std::string unitName() const { return c_.name + ".service"; }
  std::string unitPath() const { return p_.unitDir + "/" + unitName(); }
  bool installed() const {
    std::error_code ec;
    return std::filesystem::exists(unitPath(), ec);
  }

  base::Status control(const char* verb) {
    if (!installed()) return base::Error("the service is not installed");
    return systemctl({verb, unitName()});
  }

  base::Status systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), p_.systemctl);
    auto r = run(args);
    if (!r) return r.error();
    if (r->status != 0) return base::Error("\"systemctl " + args[1] + "\" failed: exit status " + std::to_string(r->status));
    return base::Ok();
  }

  ServiceConfig c_;
  SystemdPaths p_;
};

}  // namespace

SystemdPaths SystemdPaths::FromEnvironment() {
  SystemdPaths p{"/etc/systemd/system", "systemctl"};
  if (const char* d = std::getenv("MIRVANE_SYSTEMD_DIR"); d && *d) p.unitDir = d;
  if (const char* s = std::getenv("MIRVANE_SYSTEMCTL"); s && *s) p.systemctl = s;
  return p;
}

std::unique_ptr<ServiceManager> NewSystemdManager(ServiceConfig config, SystemdPaths paths) {
  return std::make_unique<Systemd>(std::move(config), std::move(paths));
}

std::string RenderUnitFile(const ServiceConfig& c) {
  std::ostringstream u;
  u << "[Unit]\n"
    << "Description=" << c.description << "\n"
    << "ConditionFileIsExecutable=" << pathArg(c.executable) << "\n"
    << "After=network-online.target sound.target\n"
    << "Wants=network-online.target\n"
    << "StartLimitIntervalSec=300\n"
    << "StartLimitBurst=50\n\n"
    << "[Service]\n"
    << "ExecStart=" << pathArg(c.executable);
  for (const auto& a : c.arguments) u << " " << execArg(a);
  u << "\n";
  if (!c.workingDirectory.empty()) u << "WorkingDirectory=" << pathArg(c.workingDirectory) << "\n";
  if (!c.userName.empty()) u << "User=" << c.userName << "\n";
  u << "Restart=always\n"
    << "RestartSec=3\n"
    << "EnvironmentFile=-/etc/sysconfig/" << c.name << "\n\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return u.str();
}

bool StartedAsService() {
  // systemd gives every unit it starts an invocation ID; a session start has none, unless it
  // inherited one from a parent started by systemd, which INVOCATION_ID alone cannot tell:
  // a process whose parent is PID 1 or whose cgroup is a system service counts as the service.
  const char* inv = std::getenv("INVOCATION_ID");
  if (!inv || !*inv) return false;
  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) {
    if (line.find("/system.slice/") != std::string::npos && line.find(".service") != std::string::npos) return true;
  }
  return getppid() == 1;
}

}  // namespace platform
