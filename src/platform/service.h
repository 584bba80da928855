#pragma once
// The service manager: registering, controlling and querying the agent's service.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

struct ServiceConfig {
  std::string name;         // "mirvane-agent"
  std::string displayName;  // "Mirvane Player"
  std::string description;
  std::string executable;
  std::vector<std::string> arguments;
  std::string workingDirectory;  // empty: none
  std::string userName;          // empty: none
  // Recovery options as the service manager understands them ("OnFailure", ...).
  std::map<std::string, std::string> options;
};

enum class ServiceState { Unknown, Running, Stopped };

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Status Install() = 0;
  virtual base::Status Uninstall() = 0;
  virtual base::Status Start() = 0;
  virtual base::Status Stop() = 0;
  virtual base::Status Restart() = 0;
  virtual base::Result<ServiceState> Status() = 0;
  // One of "start", "stop", "restart", "install", "uninstall"; anything else fails with
  // "Unknown action <word>".
  base::Status Control(const std::string& action);
};

// Where systemd is reached; both can be redirected (tests use a temporary directory and a
// stand-in for systemctl). Defaults: /etc/systemd/system and "systemctl", overridable by the
// environment variables MIRVANE_SYSTEMD_DIR and MIRVANE_SYSTEMCTL.
struct SystemdPaths {
  std::string unitDir;
  std::string systemctl;
  // The longest a systemctl call may take; one that takes longer is killed and fails. Starting
  // and stopping wait for the unit's job, which systemd itself gives 90 s by default.
  std::chrono::nanoseconds callLimit = std::chrono::minutes(2);
  static SystemdPaths FromEnvironment();
};

std::unique_ptr<ServiceManager> NewSystemdManager(ServiceConfig config, SystemdPaths paths);

// The unit file written on install.
std::string RenderUnitFile(const ServiceConfig& config);

// True when this process was started by the service manager rather than from a session.
bool StartedAsService();

// Runs body, the service's whole run, and gives its exit status. Where the service manager talks
// to its services (Windows), a process it started reports its states to it, its stop request
// raises the stop signal, and a status other than 0 is the service's failure; any other start,
// and every start under systemd, just runs body.
int RunAsService(const std::string& name, const std::function<int()>& body);

}  // namespace platform
