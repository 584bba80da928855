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

std::string keyOf(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return "";
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Unit and autostart directories in a temporary tree and a systemctl that records its arguments.
struct FakeSession {
  testutil::TempDir tmp{"session"};
  fs::path dir = tmp.path();
  platform::SessionPaths paths;
  FakeSession(int status = 0) {
    paths.userUnitDir = (dir / "user").string();
    paths.autostartDir = (dir / "xdg" / "autostart").string();
    paths.systemctl = (dir / "systemctl").string();
    paths.systemdRun = (dir / "systemd-run").string();
    for (const auto& tool : {paths.systemctl, paths.systemdRun}) {
      std::ofstream s(tool);
      s << "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> '" << (dir / "calls").string() << "'\nexit " << status << "\n";
      s.close();
      fs::permissions(tool, fs::perms::owner_all);
    }
  }
  std::string calls() { return slurp(dir / "calls"); }
};

platform::SessionUser self() { return *platform::LookupUser(::getuid()); }

}  // namespace

// Whatever a path or server address holds, the unit runs exactly these words: no specifier,
// variable, quote or space in a value reaches systemd as anything but itself.
TEST(SessionUnit, ExecStartRunsTheSupervisorWithEveryValueIntact) {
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
    auto words = testutil::execStartWords(keyOf(u, "ExecStart"));
    ASSERT_TRUE(words.has_value()) << u;
    EXPECT_EQ(*words, (std::vector<std::string>{c.exe, "watch", "-data", c.data, "-server", c.server, "-mpv", c.mpv}))
        << u;
    EXPECT_EQ(keyOf(u, "ConditionUser"), "1000");
    EXPECT_EQ(keyOf(u, "Restart"), "on-failure");
    EXPECT_EQ(keyOf(u, "WantedBy"), "default.target");
  }
}

TEST(SessionUnit, InstallEnablesForEveryLogInAndStartsInOwnSession) {
  FakeSession s;
  testutil::TempDir prog{"prog"};
  std::string exe = prog / "mirvane-agent";
  ASSERT_FALSE(platform::taskExists(s.paths));
  ASSERT_TRUE(platform::installTask(s.paths, {exe, prog / "data", "https://s", "/usr/bin/mpv", self()}).has_value());
  EXPECT_TRUE(platform::taskExists(s.paths));
  EXPECT_TRUE(fs::exists(s.paths.userUnitDir + "/mirvane-player.service"));
  EXPECT_EQ(s.calls(),
            "systemctl --global enable mirvane-player.service\n"
            "systemctl --user daemon-reload\n"
            "systemctl --user restart mirvane-player.service\n");

  // Installing again replaces the unit.
  ASSERT_TRUE(platform::installTask(s.paths, {exe, prog / "data", "https://t", "/usr/bin/mpv", self()}).has_value());
  EXPECT_NE(slurp(s.paths.userUnitDir + "/mirvane-player.service").find("\"https://t\""), std::string::npos);

  platform::removeTask(s.paths);
  EXPECT_FALSE(platform::taskExists(s.paths));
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
  auto nobody = platform::LookupUser(65534);
  ASSERT_TRUE(nobody.has_value());
  fs::create_directories(fs::path(prog / "data") / "cache");
  ASSERT_TRUE(
      platform::installTask(s.paths, {prog / "mirvane-agent", prog / "data", "https://s", "mpv", *nobody}).has_value());
  // The agent runs as that user: its data and the program directory (for updates) are the user's.
  for (const fs::path& p : {fs::path(prog.path()), fs::path(prog / "data"), fs::path(prog / "data") / "cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
  }
  ASSERT_TRUE(platform::StartInSession(s.paths, *nobody, "/opt/Mirvane/mirvane-agent", {"tray"}).has_value());
  platform::removeTask(s.paths);
  EXPECT_EQ(s.calls(),
            "systemctl --global enable mirvane-player.service\n"
            "systemctl --user -M nobody@ daemon-reload\n"
            "systemctl --user -M nobody@ restart mirvane-player.service\n"
            "systemd-run --user -M nobody@ --collect --quiet -- /opt/Mirvane/mirvane-agent tray\n"
            "systemctl --user -M nobody@ stop mirvane-player.service\n"
            "systemctl --global disable mirvane-player.service\n"
            "systemctl --user -M nobody@ daemon-reload\n");
}

TEST(SessionUnit, FailedSystemctlFailsTheInstall) {
  FakeSession s(1);
  testutil::TempDir prog{"prog"};
  auto st = platform::installTask(s.paths, {prog / "mirvane-agent", prog / "data", "https://s", "mpv", self()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "\"systemctl --global enable mirvane-player.service\" failed: exit status 1");
}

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
  auto bad = platform::InvokingUser([](const char* n) { return std::string(n) == "SUDO_UID" ? "12x" : nullptr; });
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "bad SUDO_UID 12x");
}

TEST(TrayAutostart, EntryRunsTheInstalledExecutableWithTray) {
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
