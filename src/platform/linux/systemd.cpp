/*
 * Manages one system service through systemctl and a unit file rendered from its ServiceConfig.
 * The service counts as installed when that file exists: Install refuses if it is there, while
 * Status and the start, stop and restart calls refuse if it is not. Commands that change something
 * go through one helper that turns a nonzero exit into an error. Status runs its query directly,
 * because there a nonzero exit can be an answer. A separate check tells whether systemd started
 * the current process.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/linux/unit_text.h"
#include "platform/process.h"
#include "platform/service.h"

namespace platform {

namespace {

using unit::execArg;
using unit::pathArg;

// Runs argv (never through a shell) with its standard output captured, for at most limit.
base::Result<RunOutcome> run(const std::vector<std::string>& argv, std::chrono::nanoseconds limit,
                             bool withErrors = false) {
  // argv[0] is the program, so argv must not be empty.
  return RunCaptured(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), limit, withErrors);
}

class Systemd : public ServiceManager {
 public:
  Systemd(ServiceConfig c, SystemdPaths p) : c_(std::move(c)), p_(std::move(p)) {}

  base::Status Install() override {
    std::error_code ec;
    if (std::filesystem::exists(unitPath(), ec)) return base::Error("service " + c_.name + " already exists");
    // An error here is not looked at; if the directory is still missing, the write below fails and
    // reports it.
    std::filesystem::create_directories(p_.unitDir, ec);
    if (auto st = WriteFileAtomic(unitPath(), RenderUnitFile(c_), {.mode = 0644}); !st) return st;
    // systemctl finds the unit by its file, so the file has to be written first.
    if (auto st = systemctl({"enable", unitName()}); !st) return st;
    return systemctl({"daemon-reload"});
  }

  base::Status Uninstall() override {
    // Disabling goes first, while the unit file still exists. If it fails, the file stays; a file
    // that is already gone is no error.
    if (auto st = systemctl({"disable", unitName()}); !st) return st;
    if (std::remove(unitPath().c_str()) != 0 && errno != ENOENT) return base::OSError("remove", unitPath(), errno);
    return systemctl({"daemon-reload"});
  }

  base::Status Start() override { return control("start"); }
  base::Status Stop() override { return control("stop"); }
  base::Status Restart() override { return control("restart"); }

  base::Result<ServiceState> Status() override {
    if (!installed()) return base::Error("the service is not installed");
    // is-active exits nonzero for a stopped unit yet still prints its state, so the printed word
    // decides and the exit status matters only when nothing was printed.
    auto r = run({p_.systemctl, "is-active", unitName()}, p_.callLimit);
    if (!r) return r.error();
    std::string out = r->output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out == "active") return ServiceState::Running;
    if (out == "inactive" || out == "failed") return ServiceState::Stopped;
    if (r->status != 0 && out.empty())
      return base::Error("systemctl is-active: exit status " + std::to_string(r->status));
    // Ends here for states such as activating, which systemd also reports while it waits out
    // RestartSec between two runs.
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
    // What systemctl says goes into the error, never onto the terminal of the wizard, which stops
    // units that may not exist.
    auto r = run(args, p_.callLimit, true);
    if (!r) return r.error();
    if (r->status != 0) {
      // The program was inserted at index 0, so args[1] is the verb that the message names.
      std::string said = base::TrimSpace(r->output);
      return base::Error("\"systemctl " + args[1] + "\" failed: exit status " + std::to_string(r->status) +
                         (said.empty() ? "" : ": " + said));
    }
    return base::Ok();
  }

  ServiceConfig c_;
  SystemdPaths p_;
};

}  // namespace

SystemdPaths SystemdPaths::FromEnvironment() {
  SystemdPaths p{"/etc/systemd/system", "systemctl"};
  // A variable that is set but empty keeps the default.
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
    << "ConditionFileIsExecutable=" << unit::specifierArg(c.executable) << "\n"
    << "After=network-online.target sound.target\n"
    << "Wants=network-online.target\n"
    << "StartLimitIntervalSec=300\n"
    << "StartLimitBurst=50\n\n"
    << "[Service]\n"
    << "ExecStart=" << pathArg(c.executable);
  for (const auto& a : c.arguments) u << " " << execArg(a);
  u << "\n";
  if (!c.workingDirectory.empty()) u << "WorkingDirectory=" << pathArg(c.workingDirectory) << "\n";
  // Without a User line the system manager runs the service as root.
  if (!c.userName.empty()) u << "User=" << c.userName << "\n";
  // A service that dies at once comes back every 3 s, so it uses up its 50 starts after about 150
  // s, well inside the 300 s window, and systemd stops restarting it. The dash before the
  // environment file's path lets the service start when that file is missing.
  u << "Restart=always\n"
    << "RestartSec=3\n"
    << "EnvironmentFile=-/etc/sysconfig/" << c.name << "\n\n"
    << "[Install]\n"
    << "WantedBy=multi-user.target\n";
  return u.str();
}

int RunAsService(const std::string&, const std::function<int()>& body) { return body(); }

bool StartedAsService() {
  // systemd gives every unit it starts an invocation ID; a session start has none, unless it
  // inherited one from a parent started by systemd, which INVOCATION_ID alone cannot tell:
  // a process whose parent is PID 1 or whose cgroup is a system service counts as the service.
  const char* inv = std::getenv("INVOCATION_ID");
  if (!inv || !*inv) return false;
  std::ifstream cg("/proc/self/cgroup");
  std::string line;
  while (std::getline(cg, line)) {
    // Matches a line such as 0::/system.slice/x.service. A unit of a user's manager lies under
    // /user.slice/ and does not match, even though its path contains .service too.
    if (line.find("/system.slice/") != std::string::npos && line.find(".service") != std::string::npos) return true;
  }
  // Also decides when the cgroup file cannot be read, as the loop then ends at once.
  return getppid() == 1;
}

}  // namespace platform
