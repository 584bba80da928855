#include "platform/windows/service_config.h"

#include <stdexcept>

#include "base/text.h"
#include "platform/windows/command_line.h"

namespace platform::windows {

std::string ServiceCommandLine(const ServiceConfig& c) {
  std::string line = "\"" + c.executable + "\"";
  for (const auto& a : c.arguments) line += " " + QuoteArgument(a);
  return line;
}

base::Result<Recovery> RecoveryOf(const ServiceConfig& c) {
  Recovery r;
  auto option = [&](const char* key) -> std::string {
    auto it = c.options.find(key);
    return it == c.options.end() ? "" : it->second;
  };
  const std::string action = option("OnFailure");
  if (action.empty() || action == "noaction") return r;
  if (action != "restart") return base::Error("OnFailure: unknown action " + action);
  r.restart = true;
  if (auto d = option("OnFailureDelayDuration"); !d.empty()) {
    auto parsed = base::ParseDuration(d);
    if (!parsed) return parsed.error().Wrap("OnFailureDelayDuration");
    r.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
  }
  if (auto p = option("OnFailureResetPeriod"); !p.empty()) {
    try {
      size_t used = 0;
      long long seconds = std::stoll(p, &used);
      if (used != p.size() || seconds < 0) throw std::invalid_argument(p);
      r.resetPeriod = std::chrono::seconds(seconds);
    } catch (const std::exception&) {
      return base::Error("OnFailureResetPeriod: not a number of seconds: " + p);
    }
  }
  return r;
}

base::Error SystemError(const std::string& what, DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  std::string text = n ? base::TrimSpace(Narrow(std::wstring_view(buf, n))) : "";
  LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(err);
  return base::Error(what + ": " + text);
}

}  // namespace platform::windows
