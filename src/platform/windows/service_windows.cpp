// The service manager on Windows is still to come: every action fails with one clear text, so
// that the words that install and control the service end with a nonzero status.
#include "platform/service.h"

namespace platform {

namespace {

constexpr char kUnavailable[] = "not available on Windows yet";

class UnavailableManager final : public ServiceManager {
 public:
  base::Status Install() override { return base::Error(kUnavailable); }
  base::Status Uninstall() override { return base::Error(kUnavailable); }
  base::Status Start() override { return base::Error(kUnavailable); }
  base::Status Stop() override { return base::Error(kUnavailable); }
  base::Status Restart() override { return base::Error(kUnavailable); }
  base::Result<ServiceState> Status() override { return base::Error(kUnavailable); }
};

}  // namespace

SystemdPaths SystemdPaths::FromEnvironment() { return {}; }

std::unique_ptr<ServiceManager> NewSystemdManager(ServiceConfig, SystemdPaths) {
  return std::make_unique<UnavailableManager>();
}

bool StartedAsService() { return false; }

}  // namespace platform
