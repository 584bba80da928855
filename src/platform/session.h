#pragma once
// The installation in a user's session: a systemd user unit that runs the supervisor when the user
// logs in, and the tray's XDG autostart entry.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// The account a session installation is for.
struct SessionUser {
  unsigned uid = 0;
  unsigned gid = 0;
  std::string name;
};

// The user who asked for administrator rights (pkexec's PKEXEC_UID, else sudo's SUDO_UID), else
// the user running this process. getenv is injectable for tests.
base::Result<SessionUser> InvokingUser(const std::function<const char*(const char*)>& getenv);
base::Result<SessionUser> LookupUser(unsigned uid);
// Whether this process runs as user (its effective user).
bool RunsAs(const SessionUser& user);

// Gives dir and everything in it to root and takes every write bit from group and others (links
// are changed themselves, never what they point at): what root runs no one else may replace.
base::Status KeepForRoot(const std::string& dir);

// Whether the installed package `package` owns the file at path (dpkg's own record); false when
// there is no package manager to ask.
bool OwnedByPackage(const std::string& package, const std::string& path);

// Where the session pieces go; each can be redirected for tests through the environment:
// MIRVANE_SYSTEMD_USER_DIR (default /etc/systemd/user, the units of every user's manager),
// MIRVANE_AUTOSTART_DIR (/etc/xdg/autostart), MIRVANE_SYSTEMCTL ("systemctl") and
// MIRVANE_SYSTEMD_RUN ("systemd-run").
struct SessionPaths {
  std::string userUnitDir;
  std::string autostartDir;
  std::string systemctl;
  std::string systemdRun;
  std::chrono::nanoseconds callLimit = std::chrono::minutes(2);
  // Windows' Task Scheduler and ACL tools (MIRVANE_SCHTASKS, MIRVANE_ICACLS).
  std::string schtasks = "schtasks";
  std::string icacls = "icacls";
  static SessionPaths FromEnvironment();
};

inline constexpr char kTaskUnit[] = "mirvane-player.service";
inline constexpr char kTrayEntry[] = "mirvane-tray.desktop";
inline constexpr char kTaskStarter[] = "mirvane-player.desktop";

struct TaskSpec {
  std::string exe;     // the installed executable
  std::string data;    // the data directory
  std::string server;  // the server address
  std::string mpv;     // the player path
  SessionUser user;    // the only account whose log-in starts it
};

// The unit: `exe watch -data <data> -server <server> -mpv <mpv>`, restarted a minute after a failure.
std::string RenderTaskUnit(const TaskSpec& t);
// The autostart entry that starts the unit at log-in on desktops without a graphical-session.target.
std::string RenderTaskStarter();
// Writes the unit and its autostart entry, gives the user the data directory (so the agent can write its data), enables
// the unit for the user's graphical session and starts it now. The program stays root's. False:
// installed, but the user's manager could not start it now (no one logged in, its bus not up
// yet), so it starts at the user's next log-in.
base::Result<bool> installTask(const SessionPaths& p, const TaskSpec& t);
bool taskExists(const SessionPaths& p);
// Stops, disables and deletes the unit and its autostart entry; every failure is ignored.
void removeTask(const SessionPaths& p);

// The desktop entry that starts `exe tray` at every user's log-in.
std::string RenderTrayEntry(const std::string& exe);
base::Status trayAutostart(const SessionPaths& p, const std::string& exe);
// Deletes the entry; a missing one is no error, and nothing is reported.
void removeTrayAutostart(const SessionPaths& p);

// Starts exe with args as a transient unit of user's own service manager, so it runs in that
// user's session (with its display) even when this process runs as root.
base::Status StartInSession(const SessionPaths& p, const SessionUser& user, const std::string& exe,
                            const std::vector<std::string>& args);

}  // namespace platform
