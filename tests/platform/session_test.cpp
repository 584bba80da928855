/*
 * Checks how the player's user unit, its autostart entries and the tray's are written, installed
 * and removed on Linux, and who ends up owning the installed files. Rendered text is parsed back
 * into words and compared with the values that went in. Installations go into FakeSession's
 * temporary tree, where shell scripts take the place of systemctl and systemd-run; both append to
 * one log, so tests can compare the exact calls and their order. Tests that change owners need
 * root and skip themselves otherwise.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/session.h"
#include "support/exec_line.h"
#include "support/helpers.h"

namespace fs = std::filesystem;

namespace {

// Returns the rest of the first line that begins with the key and an equals sign, whatever section
// it is in. The sign is part of the match, so Restart doesn't find a RestartSec line. A missing
// key and an empty value both give "".
std::string keyOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

// A file that can't be opened gives "", so calls() is empty as long as no tool has run.
std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Unit and autostart directories in a temporary tree and a systemctl that records its arguments.
struct FakeSession {
  // Declared first, because dir is initialised from it.
  testutil::TempDir tmp{"session"};
  fs::path dir = tmp.path();
  platform::SessionPaths paths;
  // The status is the exit code of both fake tools; anything but 0 makes every call to them fail.
  FakeSession(int status = 0) {
    paths.userUnitDir = (dir / "user").string();
    paths.autostartDir = (dir / "xdg" / "autostart").string();
    paths.systemctl = (dir / "systemctl").string();
    paths.systemdRun = (dir / "systemd-run").string();
    for (const auto& tool : {paths.systemctl, paths.systemdRun}) {
      std::ofstream s(tool);
      // Each call adds one line: the tool's own name, then its arguments joined by blanks. Where
      // one argument ends and the next begins can't be told from the log.
      s << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << (dir / "calls").string() << "'\nexit " << status << "\n";
      // Closed before it is run: Linux refuses to execute a file that is still open for writing.
      s.close();
      fs::permissions(tool, fs::perms::owner_all);
    }
  }
  std::string calls() { return slurp(dir / "calls"); }
};

// The result is used unchecked, so the account running the tests must be one that LookupUser
// finds.
platform::SessionUser self() { return *platform::LookupUser(::getuid()); }

}  // namespace

// Whatever a path or server address holds, the unit runs exactly these words: no specifier,
// variable, quote or space in a value reaches systemd as anything but itself.
TEST(SessionUnit, ExecStartRunsTheSupervisorWithEveryValueIntact) {
  // The first row is the plain case; the others each bring characters that mean something in a
  // unit: blanks, percent signs, dollar signs, quotes with backslashes, and tabs or a newline.
  struct Case {
    std::string exe, data, server, mpv;
  } cases[] = {
      {"/opt/Mirvane/mirvane-agent", "/var/lib/Mirvane", "https://connect.example", "/usr/bin/mpv"},
      {"/opt/My Shop/mirvane-agent", "/var/lib/data with spaces", "https://a b.example/x y", "mpv"},
      {"/opt/100%/mirvane-agent", "/srv/%h/%u %%", "https://x/%n?q=%i", "/usr/bin/mpv"},
      {"/opt/$HOME/mirvane-agent", "/srv/${USER}/$$", "https://x/$PATH", "/opt/$(id)/mpv"},
      {"/opt/q\"uote/mirvane-agent", "/srv/it's \"here\"", "https://x/\"'\\", "/opt/back\\slash/mpv"},
      {"/opt/it's\tmine/mirvane-agent", "/srv/new\nline", "https://x/\ttab", "/opt/mpv"},
  };
  for (const auto& c : cases) {
    std::string u = platform::RenderTaskUnit({c.exe, c.data, c.server, c.mpv, {1000, 1000, "shop"}});
    // keyOf stops at the end of the line, so a value with a newline comes back whole only if the
    // unit holds it escaped.
    auto words = testutil::execStartWords(keyOf(u, "ExecStart"));
    ASSERT_TRUE(words.has_value()) << u;
    EXPECT_EQ(*words, (std::vector<std::string>{c.exe, "watch", "-data", c.data, "-server", c.server, "-mpv", c.mpv}))
        << u;
    // The unit is enabled globally, for every account's manager; this condition limits it to the
    // one user it was installed for.
    EXPECT_EQ(keyOf(u, "ConditionUser"), "1000");
    EXPECT_EQ(keyOf(u, "Restart"), "on-failure");
    // It starts with the desktop's session, which has given the user's manager its display, and
    // stops with it.
    EXPECT_EQ(keyOf(u, "WantedBy"), "graphical-session.target");
    EXPECT_EQ(keyOf(u, "PartOf"), "graphical-session.target");
    EXPECT_EQ(keyOf(u, "After"), "graphical-session.target");
  }
}

// Follows one task through its life: absent, installed, installed again with another server,
// removed.
TEST(SessionUnit, InstallEnablesForEveryLogInAndStartsInOwnSession) {
  FakeSession s;
  testutil::TempDir prog{"prog"};
  std::string exe = prog / "mirvane-agent";
  ASSERT_FALSE(platform::taskExists(s.paths));
  ASSERT_TRUE(platform::installTask(s.paths, {exe, prog / "data", "https://s", "/usr/bin/mpv", self()}).has_value());
  EXPECT_TRUE(platform::taskExists(s.paths));
  EXPECT_TRUE(fs::exists(s.paths.userUnitDir + "/mirvane-player.service"));
  // Desktops that never reach graphical-session.target start it from their autostart entries.
  EXPECT_NE(slurp(s.paths.autostartDir + "/mirvane-player.desktop")
                .find("Exec=systemctl --user start mirvane-player.service\n"),
            std::string::npos);
  // The reload comes before the restart, or the manager would not know the new unit yet. A restart
  // also starts a unit that is not running, so the same calls serve a first installation and a
  // replacement. The user is the one running the test, so no -M option appears.
  EXPECT_EQ(s.calls(),
            "systemctl --global enable mirvane-player.service\n"
            "systemctl --user daemon-reload\n"
            "systemctl --user restart mirvane-player.service\n");

  // Installing again replaces the unit.
  ASSERT_TRUE(platform::installTask(s.paths, {exe, prog / "data", "https://t", "/usr/bin/mpv", self()}).has_value());
  EXPECT_NE(slurp(s.paths.userUnitDir + "/mirvane-player.service").find("\"https://t\""), std::string::npos);

  platform::removeTask(s.paths);
  EXPECT_FALSE(platform::taskExists(s.paths));
  EXPECT_FALSE(fs::exists(s.paths.autostartDir + "/mirvane-player.desktop"));
  // Searched for rather than compared whole, as the log still holds the calls of both
  // installations. The three lines must follow each other directly.
  EXPECT_NE(s.calls().find("systemctl --user stop mirvane-player.service\n"
                           "systemctl --global disable mirvane-player.service\n"
                           "systemctl --user daemon-reload\n"),
            std::string::npos)
      << s.calls();
}

TEST(SessionUnit, AnotherUsersSessionIsReachedThroughItsManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root installs for another account";
  FakeSession s;
  testutil::TempDir prog{"prog"};
  // Looked up by number, but the expected calls below name the account, so the system must call it
  // nobody.
  auto nobody = platform::LookupUser(65534);
  ASSERT_TRUE(nobody.has_value());
  // The nested directory is made beforehand to show that the change of owner reaches down the
  // tree.
  fs::create_directories(fs::path(prog / "data") / "cache");
  ASSERT_TRUE(
      platform::installTask(s.paths, {prog / "mirvane-agent", prog / "data", "https://s", "mpv", *nobody}).has_value());
  // The agent runs as that user: its data are the user's; the program stays root's, as root's
  // service may run the same file.
  for (const fs::path& p : {fs::path(prog / "data"), fs::path(prog / "data") / "cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
  }
  struct stat programDir {};
  ASSERT_EQ(::stat(prog.path().c_str(), &programDir), 0);
  EXPECT_EQ(programDir.st_uid, 0u);
  // Unlike this call, removeTask gets no user, only the paths, yet its calls in the log must again
  // go to nobody's manager.
  ASSERT_TRUE(platform::StartInSession(s.paths, *nobody, "/opt/Mirvane/mirvane-agent", {"tray"}).has_value());
  platform::removeTask(s.paths);
  // Compared whole, so an extra or reordered call fails too. Enabling and disabling are global and
  // carry no -M; whatever talks to a running manager does.
  EXPECT_EQ(s.calls(),
            "systemctl --global enable mirvane-player.service\n"
            "systemctl --user -M nobody@ daemon-reload\n"
            "systemctl --user -M nobody@ restart mirvane-player.service\n"
            "systemd-run --user -M nobody@ --collect --quiet -- /opt/Mirvane/mirvane-agent tray\n"
            "systemctl --user -M nobody@ stop mirvane-player.service\n"
            "systemctl --global disable mirvane-player.service\n"
            "systemctl --user -M nobody@ daemon-reload\n");
}

// Both tools exit with 1, so the first call, the global enable, already ends the installation, and
// the error quotes that command. The scripts print nothing on stderr here, so the message stops
// after the exit status.
TEST(SessionUnit, FailedSystemctlFailsTheInstall) {
  FakeSession s(1);
  testutil::TempDir prog{"prog"};
  auto st = platform::installTask(s.paths, {prog / "mirvane-agent", prog / "data", "https://s", "mpv", self()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "\"systemctl --global enable mirvane-player.service\" failed: exit status 1");
}

// The environment is passed in as a function, so the real variables play no part. In the first row
// PKEXEC_UID wins although SUDO_UID is set too; in the third, empty values count as unset and the
// process's own user is taken.
TEST(InvokingUser, ComesFromPkexecThenSudoThenThisProcess) {
  struct Case {
    const char *pkexec, *sudo;
    unsigned uid;
  } cases[] = {{"65534", "0", 65534}, {nullptr, "65534", 65534}, {"", "", ::getuid()}, {nullptr, nullptr, ::getuid()}};
  for (const auto& c : cases) {
    auto u = platform::InvokingUser([&](const char* n) -> const char* {
      return std::string(n) == "PKEXEC_UID" ? c.pkexec : std::string(n) == "SUDO_UID" ? c.sudo : nullptr;
    });
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->uid, c.uid);
  }
  // The whole value must be a number: 12x is refused, not read as 12, and the error names the
  // variable it came from.
  auto bad = platform::InvokingUser([](const char* n) { return std::string(n) == "SUDO_UID" ? "12x" : nullptr; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "bad SUDO_UID 12x");
}

TEST(TrayAutostart, EntryRunsTheInstalledExecutableWithTray) {
  // The paths hold what is special in a desktop entry's Exec line: blanks, quotes, backticks,
  // dollar signs, backslashes and percent signs. Each must come back as one word, followed by
  // tray.
  for (std::string exe :
       {"/opt/Mirvane/mirvane-agent", "/opt/My Shop/mirvane-agent", "/opt/a\"b`c$d\\e%f/x", "/opt/100%%/$(reboot)/x"}) {
    std::string e = platform::RenderTrayEntry(exe);
    auto words = testutil::desktopExecWords(keyOf(e, "Exec"));
    ASSERT_TRUE(words.has_value()) << e;
    EXPECT_EQ(*words, (std::vector<std::string>{exe, "tray"})) << e;
    EXPECT_EQ(keyOf(e, "Type"), "Application");
  }
  FakeSession s;
  ASSERT_TRUE(platform::trayAutostart(s.paths, "/opt/Mirvane/mirvane-agent").has_value());
  EXPECT_TRUE(fs::exists(s.paths.autostartDir + "/mirvane-tray.desktop"));
  platform::removeTrayAutostart(s.paths);
  EXPECT_FALSE(fs::exists(s.paths.autostartDir + "/mirvane-tray.desktop"));
  platform::removeTrayAutostart(s.paths);  // nothing there: nothing happens
}

// What root runs belongs to root alone: owner root, no write bit for group or others, whatever
// an earlier installation left; a link is changed itself, never what it points at.
TEST(KeepForRoot, EverythingInTheDirectoryBecomesRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives files to root";
  testutil::TempDir tmp{"keep"};
  // Holds the link's target, outside the directory under test and owned by 65534, so following the
  // link would show as a changed owner.
  testutil::TempDir elsewhere{"elsewhere"};
  fs::path dir = fs::path(tmp.path()) / "Mirvane";
  fs::create_directories(dir / "mpv");
  std::ofstream(elsewhere / "outside") << "x";
  ASSERT_EQ(::chown((elsewhere / "outside").c_str(), 65534, 65534), 0);
  // The wanted mode is the given one without setuid and without write for group and others: 0666
  // becomes 0644 and 04757 becomes 0755. Nothing is added, so 0700 stays as it is.
  struct Case {
    fs::path path;
    unsigned mode, want;
  } cases[] = {
      {dir, 0777, 0755},
      {dir / "mpv", 0775, 0755},
      {dir / "mirvane-agent", 0777, 0755},
      {dir / "mpv" / "mpv", 0700, 0700},
      {dir / "mirvane-tray-gtk.so", 0666, 0644},
      {dir / "setuid", 04757, 0755},
  };
  for (const auto& c : cases) {
    if (!fs::exists(c.path)) std::ofstream(c.path) << "x";
    // Owner first, mode second: on Linux a chown clears the setuid bit of an executable file, and
    // the 04757 row would then test nothing.
    ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), c.mode), 0);
  }
  fs::create_symlink(elsewhere / "outside", dir / "link");
  ASSERT_EQ(::lchown((dir / "link").c_str(), 65534, 65534), 0);

  ASSERT_TRUE(platform::KeepForRoot(dir.string()).has_value());
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << c.path;
    EXPECT_EQ(st.st_gid, 0u) << c.path;
    // The mask keeps setuid, setgid and sticky beside the permission bits, so a leftover setuid
    // bit fails the comparison.
    EXPECT_EQ(st.st_mode & 07777, c.want) << c.path;
  }
  struct stat link {
  }, outside{};
  // lstat reads the link itself, while stat below reads the file it points to.
  ASSERT_EQ(::lstat((dir / "link").c_str(), &link), 0);
  EXPECT_EQ(link.st_uid, 0u);
  ASSERT_EQ(::stat((elsewhere / "outside").c_str(), &outside), 0);
  EXPECT_EQ(outside.st_uid, 65534u) << "the link's target is not the program's";

  // A directory that doesn't exist is an error, not an empty success.
  auto missing = platform::KeepForRoot((fs::path(tmp.path()) / "none").string());
  EXPECT_FALSE(missing.has_value());
}

// dpkg's answer for a path: only the named package's own line counts.
TEST(OwnedByPackage, ReadsDpkgsRecordOfThePath) {
  testutil::TempDir tmp{"dpkg"};
  const std::string path = "/opt/Mirvane/mirvane-agent";
  // The fake dpkg-query prints the given line and exits with the given status. The refused rows
  // come close to a match: a package whose name merely begins alike, a diversion, and a path with
  // more text after it.
  struct Case {
    const char* name;
    std::string prints;
    int status;
    bool want;
  } cases[] = {
      {"owned", "mirvane-agent: " + path, 0, true},
      {"owned, with its architecture", "mirvane-agent:amd64: " + path, 0, true},
      {"shared with another package", "other, mirvane-agent: " + path, 0, true},
      {"another package", "mirvane-agent-extra: " + path, 0, false},
      {"a diversion only", "diversion by other from: " + path, 0, false},
      {"another path", "mirvane-agent: " + path + ".old", 0, false},
      {"not owned", "dpkg-query: no path found matching pattern " + path, 1, false},
  };
  const char* before = std::getenv("PATH");
  // Copied, because the pointer from getenv may not outlive the setenv that follows.
  const std::string saved = before ? before : "";
  ::setenv("PATH", (tmp.path() + ":/usr/bin:/bin").c_str(), 1);
  for (const auto& c : cases) {
    // Rewritten for each row in the directory that comes first on PATH. Called with anything but
    // -S and the path, the script exits with 2 and prints nothing, so the rows that expect true
    // also prove the command line.
    std::ofstream s(tmp / "dpkg-query", std::ios::trunc);
    s << "#!/bin/sh\n[ \"$1 $2\" = '-S " << path << "' ] || exit 2\necho '" << c.prints << "'\nexit " << c.status
      << "\n";
    s.close();
    fs::permissions(tmp / "dpkg-query", fs::perms::owner_all);
    EXPECT_EQ(platform::OwnedByPackage("mirvane-agent", path), c.want) << c.name;
  }
  fs::remove(tmp / "dpkg-query");
  EXPECT_FALSE(platform::OwnedByPackage("mirvane-agent", path)) << "no package manager";
  ::setenv("PATH", saved.c_str(), 1);
}

// What systemctl and systemd-run say on failure ends up in the error, never on the terminal that
// runs the wizard.
TEST(SessionUnit, TheToolsWordsStayOffTheTerminal) {
  FakeSession s(1);
  // Replaces the recording scripts with ones that only complain on stderr and fail.
  for (const auto& tool : {s.paths.systemctl, s.paths.systemdRun}) {
    std::ofstream f(tool, std::ios::trunc);
    f << "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n";
    f.close();
    fs::permissions(tool, fs::perms::owner_all);
  }
  testutil::TempDir prog{"prog"};
  // Set up before the three calls, so that whatever they or their tools let through to stderr
  // would show up in Text(). The results are checked only afterwards, so that each call gets its
  // turn; of removeTask only the silence is checked.
  testutil::StderrToFile terminal((s.dir / "terminal").string());
  auto installed = platform::installTask(s.paths, {prog / "mirvane-agent", prog / "data", "https://s", "mpv", self()});
  platform::removeTask(s.paths);
  auto started = platform::StartInSession(s.paths, self(), "/opt/Mirvane/mirvane-agent", {"tray"});
  EXPECT_EQ(terminal.Text(), "");
  ASSERT_FALSE(installed.has_value());
  // The same message as for a silent failure, with the tool's own words added after the exit
  // status.
  EXPECT_EQ(installed.error().Text(),
            "\"systemctl --global enable mirvane-player.service\" failed: exit status 1: Failed to connect to bus: No "
            "medium found");
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().Text(), "\"systemd-run\" failed: exit status 1: Failed to connect to bus: No medium found");
}
