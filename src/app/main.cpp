// The one executable: the first word selects the role.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/update/update_state.h"
#include "app/build_config.h"
#include "app/flags.h"
#include "app/host.h"
#include "app/plan.h"
#include "app/roles.h"
#include "app/setup.h"
#include "app/tray_role.h"
#include "app/variant.h"
#include "app/watch.h"
#include "base/log.h"
#include "platform/file.h"
#include "platform/log_file.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/service.h"
#include "platform/stop_signal.h"

namespace {

// Symbolic links resolved; the unresolved path when that fails.
std::string executablePath() {
  auto p = platform::ExecutablePath();
  if (!p) return "";
  std::error_code ec;
  auto resolved = std::filesystem::canonical(*p, ec);
  return ec ? *p : resolved.string();
}

// How long a stop may take before the process ends regardless: a stuck task must not leave the
// shop silent when the process asked for its own restart.
constexpr auto kStopLimit = std::chrono::seconds(30);

int runAgent(app::Program& prog) {
  platform::BlockStopSignals();
  if (auto st = prog.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }
  // Under systemd and in a session alike, the stop request arrives as a signal; a run that ends
  // by itself (at its own request to stop, or failing) sends one too.
  platform::WaitForStopSignal();
  std::jthread bound([&prog](std::stop_token stopped) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, stopped, kStopLimit, [] { return false; }) || stopped.stop_requested()) return;
    std::fprintf(stderr, "stop took longer than %llds: ending the process\n", (long long)kStopLimit.count());
    std::_Exit(agent::ExitStatus(prog.StopRequested()));
  });
  auto status = prog.Stop();
  bound.request_stop();
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().Text().c_str());
    return 1;
  }
  return *status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::LimitAllocatorPools();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::ParseCommandLine(args);
  if (parsed.outcome == app::ParseOutcome::Help) {
    std::fputs(app::Usage().c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == app::ParseOutcome::Error) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), app::Usage().c_str());
    return 2;
  }
  auto& line = parsed.line;
  const app::Variant variant = app::BuildVariant();
  app::Flags flags = line.flags;
  const std::string& word = line.word;

  if (word == "version") {
    std::printf("%s\n", variant.version.c_str());
    return 0;
  }
  if (word == "plan") return app::RunPlan(line);
  if (!flags.svg.empty()) {
    std::fprintf(stderr, "flag -svg is for plan only\n%s", app::Usage().c_str());
    return 2;
  }
  if (word == "watch") {
    if (auto st = app::RunWatch(executablePath(), line.afterWord, variant.watch); !st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  if (word == "setup") return app::SetupMain(line, variant.version);
  if (word == "tray") return app::RunTray(line, variant, executablePath());

  // The data directory lets other users reach control.json by name (see the README), so whatever
  // else the agent and its players create there is theirs alone.
  if (word == "run") platform::RestrictNewFilesToOwner();
  flags.mpv = app::ResolvePlayer(flags.mpv);
  if (auto st = platform::MakeDirs(flags.data, 0700); !st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return 1;
  }

  std::vector<base::LogWriter> writers;
  if (auto file = platform::LogFileWriter(flags.data + "/agent.log")) writers.push_back(std::move(*file));
  writers.push_back(base::BestEffort(platform::StandardOutputWriter()));
  auto log = std::make_shared<base::Logger>(variant.version, std::move(writers));

  std::string exe = executablePath();

  if (word == "run") {
    if (agent::CheckUpdate(flags.data, exe, variant.version, *log, variant.update.trialLimit)) return 3;
    if (variant.crashAfterStartCheck) std::abort();
  }

  app::Program prog({.dataDir = flags.data,
                     .server = flags.server,
                     .exe = exe,
                     .mpv = flags.mpv,
                     .mpvArgs = app::SplitFields(flags.mpvArgs),
                     .version = variant.version,
                     .releaseKeys = variant.releaseKeys,
                     .update = variant.update,
                     .log = log,
                     .configure = {},
                     .ended = platform::RaiseStopSignal});
  const auto definition = app::ServiceDefinition(exe, flags.data, flags.server, flags.mpv, flags.mpvArgs);
  auto service = platform::NewSystemdManager(definition, platform::SystemdPaths::FromEnvironment());

  if (word == "run") return platform::RunAsService(definition.name, [&prog] { return runAgent(prog); });
  if (word == "status") {
    auto st = service->Status();
    if (st && *st == platform::ServiceState::Running)
      std::printf("running\n");
    else if (st && *st == platform::ServiceState::Stopped)
      std::printf("stopped\n");
    else
      std::printf("\n");
    std::fflush(stdout);
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Text().c_str());
      return 1;
    }
    return 0;
  }
  if (auto st = service->Control(word); !st) {
    std::fprintf(stderr, "Failed to %s %s: %s\n", word.c_str(), "Mirvane Player", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
