// The setup wizard on Windows: installs the player as a Windows service or as a task in the
// user's session, or removes it, from the program's own copy in Program Files.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/host.h"
#include "app/setup.h"
#include "platform/detached.h"
#include "platform/elevation.h"
#include "platform/file.h"
#include "platform/host.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "player/discovery.h"
#include "tray/tray_core.h"

namespace app {

namespace fs = std::filesystem;

namespace {

std::string installedExe(const SetupOptions& o) { return o.programDir + "\\mirvane-agent.exe"; }

// Everything of an earlier installation that runs is stopped and unregistered; failures are
// ignored, as there may be nothing to stop.
void stopAll(const SetupOptions& o) {
  auto service =
      platform::NewSystemdManager(ServiceDefinition(installedExe(o), o.dataDir, o.server, "", ""), o.systemd);
  (void)service->Stop();
  (void)service->Uninstall();
  platform::removeTask(o.session);
  // Agents, supervisors and trays of that name, never this wizard.
  (void)platform::RunCaptured(
      o.taskkill, {"/F", "/IM", "mirvane-agent.exe", "/FI", "PID ne " + std::to_string(platform::ProcessID())},
      o.session.callLimit, true);
  // Windows does not let a running program's file be replaced, so the killed processes get time to
  // go before install() copies over it.
  std::this_thread::sleep_for(o.settle);
}

// Runs after stopAll. The program and mpv are put in place before anything is registered, because
// the service or task is given both paths and is started at once.
base::Status install(const SetupTexts& t, SetupIO& io, const SetupOptions& o, char answer) {
  const std::string exe = installedExe(o);
  io.out << "  " << text(t, "copying") << "\n";
  if (auto st = platform::MakeDirs(o.programDir, 0755); !st) return st;
  if (auto st = platform::MakeDirs(o.dataDir, 0755); !st) return st;
  if (auto st = copySelf(o.self, exe); !st) return st;

  const std::string unpacked = o.programDir + "\\mpv";
  // Three outcomes: an error ends the installation, true means mpv.exe lies in the unpacked
  // folder, and false leaves it to resolveMPV to look for one.
  auto present = player::extractMPV(unpacked);
  if (!present) return present.error().Wrap("mpv");
  std::string mpv = *present ? unpacked + "\\mpv.exe" : player::resolveMPV("mpv");
  std::error_code ec;
  // A missing mpv is only a warning; the installation goes on.
  if (!fs::exists(mpv, ec)) io.out << "  " << text(t, "no_mpv") << "\n";

  io.out << "  " << text(t, "starting") << "\n";
  io.out.flush();
  // '3' does not get this far, as runSetup returns before, so the other branch is '1'.
  if (answer == '2') {
    auto running = platform::installTask(o.session, {exe, o.dataDir, o.server, mpv, {}});
    if (!running) return running.error();
  } else {
    auto service = platform::NewSystemdManager(ServiceDefinition(exe, o.dataDir, o.server, mpv, ""), o.systemd);
    if (auto st = service->Install(); !st) return st;
    if (auto st = service->Start(); !st) return st;
  }

  // The player is registered and started by now, so a tray that fails is reported without failing
  // the installation.
  if (auto st = platform::trayAutostart(o.session, exe); !st) {
    io.out << "  tray: " << st.error().Text() << "\n";
  } else {
    (void)o.startTray(exe);
  }
  io.out.flush();

  auto status = [&] { return agentStatus(o.dataDir); };
  // With a code on the screen the wizard also watches for the pairing; otherwise there is nothing
  // to watch and a plain pause keeps the window open.
  if (waitForCode(t, io.out, o.dataDir, o.version, o.wait, status)) {
    pauseUntilPaired(t, io, o.version, o.wait.every, status);
  } else {
    pause(io);
  }
  return base::Ok();
}

}  // namespace

const SetupTexts& setupTexts() { return setupTexts(setupLanguage(platform::PreferredUILanguages())); }

// A zero from run ends this process's part. An error or any other number shows the text and waits,
// so that it can be read before the window closes.
void elevate(const SetupTexts& t, SetupIO& io, const std::string& exe, const std::string&, const RunProgram& run) {
  // The options given to this process are not passed on: the elevated wizard is a fresh start.
  if (auto r = run({exe, "setup"}); r && *r == 0) return;
  io.out << text(t, "need_admin") << "\n";
  pause(io);
}

base::Status runSetup(const SetupTexts& t, SetupIO& io, const SetupOptions& o) {
  io.out << "\n  " << text(t, "title") << "\n  " << text(t, "version") << " " << o.version << "\n\n";
  // Enter alone keeps the present mode when installing again. This has to be asked before stopAll,
  // which removes the task.
  const char def = platform::taskExists(o.session) ? '2' : '1';
  io.out << "  1 — " << text(t, "mode_service") << "\n"
         << "  2 — " << text(t, "mode_session") << "\n"
         << "  3 — " << text(t, "mode_remove") << "\n"
         << "\n  " << text(t, "choose") << " [" << def << "]: ";
  io.out.flush();
  // Checked before anything is stopped: a wrong answer or the end of the input leaves the running
  // installation as it was.
  auto answer = parseChoice(readLine(io.in), def, t);
  if (!answer) return answer.error();

  io.out << "\n  " << text(t, "stopping") << "\n";
  io.out.flush();
  stopAll(o);

  // Only the program's folder and the tray's start are removed here, the service and task being
  // gone since stopAll. dataDir is not touched, so the pairing outlives a removal.
  if (*answer == '3') {
    platform::removeTrayAutostart(o.session);
    std::error_code ec;
    fs::remove_all(o.programDir, ec);
    io.out << "  " << text(t, "removed") << "\n";
    pause(io);
    return base::Ok();
  }
  return install(t, io, o, *answer);
}

// Gives 1 when runSetup fails, and 0 when it is done or this process has left the work to the
// elevated one.
int SetupMain(const CommandLine& line, const std::string& version) {
  platform::UseUtf8Console();
  const SetupTexts& t = setupTexts();
  SetupIO io{std::cin, platform::ConsoleOutput()};
  std::string self;
  if (auto p = platform::ExecutablePath()) self = *p;

  if (!platform::Elevated()) {
    // Splits the command line as StartElevated wants it: {exe, "setup"} becomes exe and {"setup"}.
    // The 0 stands for "started", not for the wizard's own result.
    elevate(t, io, self, line.flags.server, [](const std::vector<std::string>& argv) -> base::Result<int> {
      if (auto st = platform::StartElevated(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end())); !st)
        return st.error();
      return 0;
    });
    return 0;
  }

  // Fields not set here, such as taskkill, settle and wait, keep the defaults SetupOptions
  // declares.
  SetupOptions o;
  o.server = line.flags.server;
  o.version = version;
  o.self = self;
  o.programDir = platform::ProgramFilesDir() + "\\Mirvane";
  o.dataDir = platform::ProgramDataDir() + "\\Mirvane";
  o.systemd = platform::SystemdPaths::FromEnvironment();
  o.session = platform::SessionPaths::FromEnvironment();
  o.startTray = [](const std::string& exe) { return platform::StartDetached(exe, {"tray"}); };
  o.getenv = [](const char* n) { return std::getenv(n); };
  if (auto st = runSetup(t, io, o); !st) {
    // Flushed first, so that the error appears after the text that led to it.
    io.out.flush();
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    pause(io);
    return 1;
  }
  return 0;
}

}  // namespace app
