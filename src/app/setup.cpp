#include "app/setup.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/host.h"
#include "base/fs.h"
#include "base/text.h"
#include "platform/detached.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "player/discovery.h"
#include "tray/shell.h"
#include "tray/tray_core.h"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr char kPackage[] = "mirvane-agent";

std::string installedExe(const SetupOptions& o) { return o.programDir + "/mirvane-agent"; }

// The account whose desktop the session installation is for: the one that asked for the rights.
// Root has no desktop session to run in, so a root shell without pkexec or sudo names no one.
std::optional<platform::SessionUser> desktopUser(const SetupOptions& o) {
  auto user = platform::InvokingUser(o.getenv);
  if (!user || user->uid == 0) return std::nullopt;
  return *user;
}

// Everything of an earlier installation that runs is stopped and unregistered; failures are
// ignored, as there may be nothing to stop.
void stopAll(const SetupOptions& o) {
  auto service =
      platform::NewSystemdManager(ServiceDefinition(installedExe(o), o.dataDir, o.server, "", ""), o.systemd);
  (void)service->Stop();
  (void)service->Uninstall();
  platform::removeTask(o.session);
  // Agents, supervisors and trays of the installed file, by its path: never another program that
  // shares its name, never this wizard.
  platform::KillByExecutable(sameFile(installedExe(o)), platform::ProcessID());
  std::this_thread::sleep_for(o.settle);
}

base::Status install(const SetupTexts& t, SetupIO& io, const SetupOptions& o, char answer,
                     const std::optional<platform::SessionUser>& desktop) {
  const SetupTexts& more = setupExtras(t);
  const std::string exe = installedExe(o);
  io.out << "  " << text(t, "copying") << "\n";
  if (auto st = platform::MakeDirs(o.programDir, 0755); !st) return st;
  if (auto st = platform::MakeDirs(o.dataDir, 0755); !st) return st;
  if (auto st = copyProgram(o.self, o.programDir); !st) return st;

  const std::string unpacked = o.programDir + "/mpv";
  auto present = player::extractMPV(unpacked);
  if (!present) return present.error().Wrap("mpv");
  std::string mpv = *present ? unpacked + "/mpv" : player::resolveMPV("mpv");
  std::error_code ec;
  if (!fs::exists(mpv, ec)) io.out << "  " << text(t, "no_mpv") << "\n";

  // An earlier session installation, or an older build, may have given them away.
  if (auto st = platform::KeepForRoot(o.programDir); !st) return st;

  io.out << "  " << text(t, "starting") << "\n";
  io.out.flush();
  auto user = desktop ? base::Result<platform::SessionUser>(*desktop) : platform::InvokingUser(o.getenv);
  if (answer == '2') {
    auto running = platform::installTask(o.session, {exe, o.dataDir, o.server, mpv, *desktop});
    if (!running) return running.error();
    if (!*running) io.out << "  " << text(more, "session_next_login") << "\n";
  } else {
    auto service = platform::NewSystemdManager(ServiceDefinition(exe, o.dataDir, o.server, mpv, ""), o.systemd);
    if (auto st = service->Install(); !st) return st;
    if (auto st = service->Start(); !st) return st;
  }

  if (auto st = platform::trayAutostart(o.session, exe); !st) {
    io.out << "  tray: " << st.error().Text() << "\n";
  } else {
    // Under pkexec or sudo this process is root, while the tray belongs on the desktop of the
    // user who asked for the installation.
    base::Status started = (user && !platform::RunsAs(*user))
                               ? platform::StartInSession(o.session, *user, exe, {"tray"})
                               : o.startTray(exe);
    // Its entry starts it at every log-in, so a session that cannot be reached now (no one
    // logged in, a bus that is not up yet) only delays it.
    if (!started) io.out << "  " << text(more, "tray_next_login") << "\n";
  }
  io.out.flush();

  auto status = [&] { return agentStatus(o.dataDir); };
  if (waitForCode(t, io.out, o.dataDir, o.version, o.wait, status)) {
    pauseUntilPaired(t, io, o.version, o.wait.every, status);
  } else {
    pause(io);
  }
  return base::Ok();
}

}  // namespace

const SetupTexts& setupTexts() {
  return setupTexts(tray::trayLanguage([](const char* n) { return std::getenv(n); }));
}

void elevate(const SetupTexts& t, SetupIO& io, const std::string& exe, const std::string& server,
             const RunProgram& run) {
  const std::vector<std::string> wizard = {exe, "setup", "-server", server};
  // pkexec answers 126 when the user dismissed its prompt and 127 when it was refused.
  std::vector<std::string> viaPkexec = {"pkexec"};
  viaPkexec.insert(viaPkexec.end(), wizard.begin(), wizard.end());
  if (auto r = run(viaPkexec); r && *r != 126 && *r != 127) return;
  // sudo's own refusal and the wizard's failure share an exit status, so the password is asked
  // for first, on its own.
  if (auto r = run({"sudo", "-v"}); r && *r == 0) {
    std::vector<std::string> viaSudo = {"sudo", "--"};
    viaSudo.insert(viaSudo.end(), wizard.begin(), wizard.end());
    if (auto r2 = run(viaSudo); r2) return;
  }
  io.out << text(t, "need_admin") << "\n";
  pause(io);
}

base::Status copyProgram(const std::string& self, const std::string& programDir) {
  if (auto st = copySelf(self, programDir + "/mirvane-agent"); !st) return st;
  // The tray's desktop module is loaded from beside the executable; a build without one has none.
  const std::string module = tray::desktopModulePath(self);
  std::error_code ec;
  if (!fs::exists(module, ec)) return base::Ok();
  return copySelf(module, tray::desktopModulePath(programDir + "/mirvane-agent"));
}

base::Status runSetup(const SetupTexts& t, SetupIO& io, const SetupOptions& o) {
  io.out << "\n  " << text(t, "title") << "\n  " << text(t, "version") << " " << o.version << "\n\n";
  const char def = platform::taskExists(o.session) ? '2' : '1';
  io.out << "  1 — " << text(t, "mode_service") << "\n"
         << "  2 — " << text(t, "mode_session") << "\n"
         << "  3 — " << text(t, "mode_remove") << "\n"
         << "\n  " << text(t, "choose") << " [" << def << "]: ";
  io.out.flush();
  auto answer = parseChoice(readLine(io.in), def, t);
  if (!answer) return answer.error();

  // Before anything is stopped: the session installation must know whose session it is for.
  std::optional<platform::SessionUser> desktop;
  if (*answer == '2' && !(desktop = desktopUser(o))) return base::Error(text(setupExtras(t), "no_desktop_user"));

  io.out << "\n  " << text(t, "stopping") << "\n";
  io.out.flush();
  stopAll(o);

  if (*answer == '3') {
    platform::removeTrayAutostart(o.session);
    if (o.fromPackage && o.fromPackage(installedExe(o))) {
      // The package's files are the package manager's to remove; without them its command and
      // `dpkg -V` would be broken until it is reinstalled.
      io.out << "  " << text(setupExtras(t), "removed_package") << "\n";
    } else {
      std::error_code ec;
      fs::remove_all(o.programDir, ec);
      io.out << "  " << text(t, "removed") << "\n";
    }
    pause(io);
    return base::Ok();
  }
  return install(t, io, o, *answer, desktop);
}

int SetupMain(const CommandLine& line, const std::string& version) {
  const SetupTexts& t = setupTexts();
  SetupIO io{std::cin, std::cout};
  std::string self;
  if (auto p = platform::ExecutablePath()) self = *p;

  if (!platform::Elevated()) {
    elevate(t, io, self, line.flags.server, [](const std::vector<std::string>& argv) -> base::Result<int> {
      platform::StartOptions opts;
      opts.nullStdin = false;
      auto proc = platform::Process::Start(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), opts);
      if (!proc) return proc.error();
      return (*proc)->Wait();
    });
    return 0;
  }

  SetupOptions o;
  o.server = line.flags.server;
  o.version = version;
  o.self = self;
  o.programDir = platform::ProgramFilesDir() + "/Mirvane";
  o.dataDir = platform::ProgramDataDir() + "/Mirvane";
  o.systemd = platform::SystemdPaths::FromEnvironment();
  o.session = platform::SessionPaths::FromEnvironment();
  o.startTray = [](const std::string& exe) { return platform::StartDetached(exe, {"tray"}); };
  o.getenv = [](const char* n) { return std::getenv(n); };
  o.fromPackage = [](const std::string& exe) { return platform::OwnedByPackage(kPackage, exe); };
  if (auto st = runSetup(t, io, o); !st) {
    std::cout.flush();
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    pause(io);
    return 1;
  }
  return 0;
}

}  // namespace app
