#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/fs.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/linux/unit_text.h"
#include "platform/process.h"
#include "platform/session.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string taskPath(const SessionPaths& p) { return p.userUnitDir + "/" + kTaskUnit; }
std::string entryPath(const SessionPaths& p) { return p.autostartDir + "/" + kTrayEntry; }
// Desktops that never reach graphical-session.target (plain X sessions such as XFCE, LXDE or
// MATE) still run the autostart entries once they exported the display; starting the unit from
// there does nothing where the target started it already, and the unit's user condition skips
// every other account.
std::string starterPath(const SessionPaths& p) { return p.autostartDir + "/" + kTaskStarter; }

// ": " and the trimmed output of a failed tool, when it said anything.
std::string said(const std::string& output) {
  std::string t = base::TrimSpace(output);
  return t.empty() ? "" : ": " + t;
}

base::Status call(const SessionPaths& p, const std::vector<std::string>& args) {
  // What systemctl says goes into the error only: the wizard's screen shows its own words.
  auto r = RunCaptured(p.systemctl, args, p.callLimit, true);
  if (!r) return r.error();
  if (r->status != 0) {
    std::string what = "systemctl";
    for (const auto& a : args) what += " " + a;
    return base::Error("\"" + what + "\" failed: exit status " + std::to_string(r->status) + said(r->output));
  }
  return base::Ok();
}

// The arguments that address user's own manager: our own with --user, another user's through
// systemd's user@ transport (root reaching a logged-in user's session).
std::vector<std::string> userManager(const SessionUser& u, std::vector<std::string> verb) {
  std::vector<std::string> a = {"--user"};
  if (!RunsAs(u)) {
    a.push_back("-M");
    a.push_back(u.name + "@");
  }
  a.insert(a.end(), verb.begin(), verb.end());
  return a;
}

// chown -R; a symbolic link is changed itself, never what it points at.
void giveTree(const std::string& dir, const SessionUser& u) {
  std::error_code ec;
  if (::lchown(dir.c_str(), u.uid, u.gid) != 0) return;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    (void)::lchown(it->path().c_str(), u.uid, u.gid);
  }
}

// Inside a quoted argument of a desktop entry's Exec key the characters " ` $ \ take a backslash,
// and % is doubled (it starts a field code); the value as a whole then escapes its backslashes
// and control characters as every string of the format does.
std::string desktopExecArg(const std::string& s) {
  std::string quoted = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

base::Status KeepForRoot(const std::string& dir) {
  auto secure = [](const fs::path& p) -> base::Status {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return base::OSError("stat", p.string(), errno);
    if (::lchown(p.c_str(), 0, 0) != 0) return base::OSError("chown", p.string(), errno);
    // A link has no bits of its own; chown cleared set-id bits, which nothing here needs.
    if (!S_ISLNK(st.st_mode) && ::chmod(p.c_str(), st.st_mode & 0755) != 0)
      return base::OSError("chmod", p.string(), errno);
    return base::Ok();
  };
  if (auto st = secure(dir); !st) return st;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) return base::Error("list " + dir + ": " + ec.message());
    if (auto st = secure(it->path()); !st) return st;
  }
  if (ec) return base::Error("list " + dir + ": " + ec.message());
  return base::Ok();
}

bool OwnedByPackage(const std::string& package, const std::string& path) {
  auto r = RunCaptured("dpkg-query", {"-S", path}, std::chrono::seconds(30), true);
  if (!r || r->status != 0) return false;
  // One line per owner, "<package>[:arch][, <package>…]: <path>"; diversions are other lines.
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.rfind(": " + path);
    if (colon == std::string::npos || colon + 2 + path.size() != line.size()) continue;
    std::istringstream owners(line.substr(0, colon));
    for (std::string owner; std::getline(owners, owner, ',');) {
      owner = base::TrimSpace(owner);
      if (owner == package || owner.rfind(package + ":", 0) == 0) return true;
    }
  }
  return false;
}

base::Result<SessionUser> LookupUser(unsigned uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return base::Error("no account with user id " + std::to_string(uid));
  return SessionUser{uid, pw.pw_gid, pw.pw_name};
}

bool RunsAs(const SessionUser& user) { return user.uid == ::geteuid(); }

base::Result<SessionUser> InvokingUser(const std::function<const char*(const char*)>& getenv) {
  for (const char* var : {"PKEXEC_UID", "SUDO_UID"}) {
    const char* v = getenv(var);
    if (!v || !*v) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long uid = std::strtoul(v, &end, 10);
    if (errno != 0 || *end != '\0' || uid > 0xFFFFFFFEul) return base::Error(std::string("bad ") + var + " " + v);
    return LookupUser(unsigned(uid));
  }
  return LookupUser(::getuid());
}

SessionPaths SessionPaths::FromEnvironment() {
  SessionPaths p{"/etc/systemd/user", "/etc/xdg/autostart", "systemctl", "systemd-run"};
  auto set = [](std::string& field, const char* var) {
    if (const char* v = std::getenv(var); v && *v) field = v;
  };
  set(p.userUnitDir, "MIRVANE_SYSTEMD_USER_DIR");
  set(p.autostartDir, "MIRVANE_AUTOSTART_DIR");
  set(p.systemctl, "MIRVANE_SYSTEMCTL");
  set(p.systemdRun, "MIRVANE_SYSTEMD_RUN");
  return p;
}

std::string RenderTaskUnit(const TaskSpec& t) {
  std::ostringstream u;
  u << "[Unit]\n"
    << "Description=Mirvane Player: sound and screens in the user's session\n"
    // The unit lies among every user's units; only the account that installed it runs it.
    << "ConditionUser=" << t.user.uid << "\n"
    << "ConditionFileIsExecutable=" << unit::specifierArg(t.exe)
    << "\n"
    // mpv needs the display, which the desktop exports to the user's manager before it reaches
    // its graphical session; the unit stops with the session.
    << "PartOf=graphical-session.target\n"
    << "After=graphical-session.target\n"
    << "StartLimitIntervalSec=0\n\n"
    << "[Service]\n"
    << "ExecStart=" << unit::pathArg(t.exe);
  for (const auto& a : {std::string("watch"), std::string("-data"), t.data, std::string("-server"), t.server,
                        std::string("-mpv"), t.mpv})
    u << " " << unit::execArg(a);
  u << "\n"
    << "Restart=on-failure\n"
    << "RestartSec=60\n\n"
    << "[Install]\n"
    << "WantedBy=graphical-session.target\n";
  return u.str();
}

std::string RenderTaskStarter() {
  return std::string(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Mirvane Player\n"
             "Comment=Starts the player in this session where the desktop does not\n"
             "Exec=systemctl --user start ") +
         kTaskUnit +
         "\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Result<bool> installTask(const SessionPaths& p, const TaskSpec& t) {
  // The agent writes its data as the user; a failure to grant that does not stop the install. The
  // program stays root's: root's service may later run the very same file.
  giveTree(t.data, t.user);
  std::error_code ec;
  fs::create_directories(p.userUnitDir, ec);
  if (auto st = WriteFileAtomic(taskPath(p), RenderTaskUnit(t), {.mode = 0644}); !st) return st.error();
  if (auto st = platform::MakeDirs(p.autostartDir, 0755); !st) return st.error();
  if (auto st = WriteFileAtomic(starterPath(p), RenderTaskStarter(), {.mode = 0644}); !st) return st.error();
  if (auto st = call(p, {"--global", "enable", kTaskUnit}); !st) return st.error();
  if (auto st = call(p, userManager(t.user, {"daemon-reload"})); !st) return false;
  return bool(call(p, userManager(t.user, {"restart", kTaskUnit})));
}

bool taskExists(const SessionPaths& p) {
  std::error_code ec;
  return fs::exists(taskPath(p), ec);
}

void removeTask(const SessionPaths& p) {
  if (!taskExists(p)) return;
  std::optional<SessionUser> user;
  if (auto text = base::ReadFile(taskPath(p))) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("ConditionUser=", 0) != 0) continue;
      if (auto u = LookupUser(unsigned(std::strtoul(line.c_str() + 14, nullptr, 10)))) user = *u;
    }
  }
  if (user) (void)call(p, userManager(*user, {"stop", kTaskUnit}));
  (void)call(p, {"--global", "disable", kTaskUnit});
  std::remove(taskPath(p).c_str());
  std::remove(starterPath(p).c_str());
  if (user) (void)call(p, userManager(*user, {"daemon-reload"}));
}

std::string RenderTrayEntry(const std::string& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Mirvane Tray\n"
         "Comment=The player's state and volume for the staff\n"
         "Exec=" +
         desktopExecArg(exe) +
         " tray\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Status trayAutostart(const SessionPaths& p, const std::string& exe) {
  if (auto st = platform::MakeDirs(p.autostartDir, 0755); !st) return st;
  return WriteFileAtomic(entryPath(p), RenderTrayEntry(exe), {.mode = 0644});
}

void removeTrayAutostart(const SessionPaths& p) { std::remove(entryPath(p).c_str()); }

base::Status StartInSession(const SessionPaths& p, const SessionUser& user, const std::string& exe,
                            const std::vector<std::string>& args) {
  std::vector<std::string> a = {"--user", "-M", user.name + "@", "--collect", "--quiet", "--", exe};
  a.insert(a.end(), args.begin(), args.end());
  auto r = RunCaptured(p.systemdRun, a, p.callLimit, true);
  if (!r) return r.error();
  if (r->status != 0)
    return base::Error("\"systemd-run\" failed: exit status " + std::to_string(r->status) + said(r->output));
  return base::Ok();
}

}  // namespace platform
