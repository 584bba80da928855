// The tray on a headless desktop: the real `mirvane-agent tray` beside a real agent (fake server,
// mpv --ao=null), its icon drawn by a StatusNotifierItem host from Debian, its menu driven through
// the D-Bus menu interface as the host would on a click.
#include <cstdlib>
#include <fstream>

#include "agent/control/control.h"
#include "desktop.h"
#include "paired_agent.h"

namespace {

using namespace e2e;

// Sets environment variables for the test and puts them back after it.
class Env {
 public:
  ~Env() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  void set(const std::string& k, const std::string& v) {
    save(k);
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    save(k);
    ::unsetenv(k.c_str());
  }

 private:
  void save(const std::string& k) {
    if (saved_.count(k)) return;
    const char* v = std::getenv(k.c_str());
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string slurp(const fs::path& p) { return base::ReadFile(p.string()).value_or(""); }

bool mapsLibrary(int pid, const std::string& name) {
  return slurp("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

class TrayE2E : public PairedAgentE2E {
 protected:
  Env env;
  fs::path tmp;
  Bus bus;
  std::shared_ptr<platform::Process> xvfb, host;
  std::vector<std::shared_ptr<platform::Process>> trays;
  std::string display;

  void SetUp() override {
    auto missing = missingDesktopPrograms();
    if (!missing.empty()) {
      std::string names;
      for (const auto& m : missing) names += " " + m;
      GTEST_SKIP() << "the headless desktop needs these programs (scripts/install-deps.sh installs them):" << names;
    }
    PairedAgentE2E::SetUp();
    tmp = dir / "tmp";
    fs::create_directories(tmp / "run");
    fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);

    auto [x, number] = startReporting("Xvfb", {"-displayfd", "1", "-screen", "0", "480x160x24", "-nolisten", "tcp"});
    xvfb = x;
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display";
    display = ":" + number;
    ASSERT_TRUE(bus.start()) << "no D-Bus session bus";
    env.set("DISPLAY", display);
    env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    env.set("XDG_RUNTIME_DIR", (tmp / "run").string());
    env.set("TMPDIR", tmp.string());
    env.set("LANGUAGE", "en");
    env.set("NO_AT_BRIDGE", "1");  // no accessibility bus to start
    env.set("GDK_BACKEND", "x11");
    env.unset("WAYLAND_DISPLAY");

    // The host's own errors go to the test's output. It has been seen not to come up on a fresh
    // bus now and then, twice in a row once under a sanitizer run's load, so it gets three starts.
    platform::StartOptions quiet;
    quiet.nullStdout = true;
    for (int attempt = 0; attempt < 3 && !hostRegistered(bus); ++attempt) {
      if (host) (void)host->Kill();
      auto h = platform::Process::Start("gtk-sni-tray-standalone",
                                        {"--watcher", "--top", "--size", "64", "--color", "#ffffff"}, quiet);
      ASSERT_TRUE(h) << h.error().Text();
      host = *h;
      (void)waitFor([&] { return hostRegistered(bus); }, 10s);
    }
    ASSERT_TRUE(hostRegistered(bus)) << "the host did not register";
  }
  void TearDown() override {
    // Started children would otherwise live until the test program ends.
    for (auto& p : trays) (void)p->Kill();
    for (auto& p : {host, xvfb}) {
      if (p) (void)p->Kill();
    }
    PairedAgentE2E::TearDown();
  }

  std::shared_ptr<platform::Process> startTray(const std::string& exe = MIRVANE_AGENT_EXE) {
    quietToolkitLeaks();
    platform::StartOptions o;
    o.nullStdout = true;
    auto p = platform::Process::Start(exe, {"tray", "-data", dir.string()}, o);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return nullptr;
    trays.push_back(*p);
    return *p;
  }
  // Under AddressSanitizer, the toolkit's own allocations that live until the process ends would
  // read as leaks of the tray; the agent's leaks are still looked for.
  void quietToolkitLeaks() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    if (asan && !std::string(asan).ends_with(":detect_leaks=0"))
      env.set("ASAN_OPTIONS", std::string(asan) + ":detect_leaks=0");
  }
  std::string trayLog() { return slurp(tmp / "mirvane-tray.log"); }
  json volume() { return mpvGet(dir / "mpv-audio-main.sock", "volume"); }
};

TEST_F(TrayE2E, TheIconShowsTheAgentAndItsMenuActsOnIt) {
  serve(ThreeTracks(), T("2026-03-10T10:00:00Z"));
  startAgent();
  ASSERT_TRUE(waitFor([&] { return volume() == 50.0; }, 20s)) << "the agent does not play";

  auto tray = startTray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(waitFor([&] { return trayLog().find(": start\n") != std::string::npos; }, 20s)) << trayLog();
  std::vector<SniItem> items;
  ASSERT_TRUE(waitFor([&] { return !(items = registeredItems(bus)).empty(); }, 20s)) << trayLog();
  const SniItem& it = items.front();
  const std::string menuPath = bus.StringProperty(it.service, it.path, kItem, "Menu");
  ASSERT_FALSE(menuPath.empty());
  DbusMenu menu(bus, it.service, menuPath);

  // The poller's first answer: a track plays on schedule.
  ASSERT_TRUE(waitFor(
      [&] {
        return menu.find("Now: tone 001").has_value() || menu.find("Now: tone 002").has_value() ||
               menu.find("Now: tone 003").has_value();
      },
      20s));
  // The icon is drawn in its state's colour: green, or amber while the command channel is still
  // down (the state may change between two looks, so both are taken together).
  std::string icon, seen;
  ASSERT_TRUE(waitFor(
      [&] {
        icon = bus.StringProperty(it.service, it.path, kItem, "IconName");
        if (icon != "mirvane-tray-green" && icon != "mirvane-tray-amber") return false;
        auto shot = screenshot(display, (dir / "screen.xwd").string());
        if (!shot) return false;
        seen = shot->summary();
        Rgb colour = icon == "mirvane-tray-green" ? Rgb{19, 138, 75} : Rgb{224, 155, 0};
        return shot->count(colour) > 100 && icon == bus.StringProperty(it.service, it.path, kItem, "IconName");
      },
      20s))
      << icon << "; the screen's commonest colours: " << seen;
  EXPECT_TRUE(menu.find("Version " MIRVANE_AGENT_VERSION).has_value());

  // A click on "Louder" reaches the agent: its mpv plays louder.
  ASSERT_TRUE(menu.click("Louder"));
  EXPECT_TRUE(waitFor([&] { return volume() == 55.0; }, 10s)) << volume();
  EXPECT_TRUE(waitFor([&] { return trayLog().find(": louder done\n") != std::string::npos; }, 10s)) << trayLog();

  // The desktop toolkit lives in the tray alone.
  auto control = agent::ReadControl(dir.string());
  ASSERT_TRUE(control);
  EXPECT_TRUE(mapsLibrary(tray->Pid(), "libgtk-3"));
  EXPECT_FALSE(mapsLibrary(control->pid, "libgtk-3"));
  EXPECT_FALSE(mapsLibrary(control->pid, "mirvane-tray-gtk"));

  // One tray per session: a second one says so and ends at once.
  auto second = startTray();
  ASSERT_TRUE(second);
  auto st = second->WaitFor(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_NE(trayLog().find(": another tray runs in this session\n"), std::string::npos) << trayLog();

  // Closing the icon ends the tray; the agent plays on.
  ASSERT_TRUE(menu.click("Close the icon (broadcast goes on)"));
  st = tray->WaitFor(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_NE(trayLog().find(": exit\n"), std::string::npos) << trayLog();
  EXPECT_EQ(volume(), 55.0);
}

TEST_F(TrayE2E, WithoutASessionBusOrAHostItEndsWithTheReason) {
  // The test build waits half a second for a host, not ten.
  Bus empty;
  ASSERT_TRUE(empty.start());
  env.set("DBUS_SESSION_BUS_ADDRESS", empty.address());
  quietToolkitLeaks();
  auto out = platform::RunCaptured("sh", {"-c", std::string(MIRVANE_AGENT_TEST_EXE) + " tray 2>&1"}, 30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 1);
  EXPECT_NE(out->output.find("no notification host"), std::string::npos) << out->output;

  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", (tmp / "run").string());  // holds no "bus" socket
  out = platform::RunCaptured("sh", {"-c", std::string(MIRVANE_AGENT_TEST_EXE) + " tray 2>&1"}, 30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 1);
  EXPECT_NE(out->output.find("no D-Bus session bus"), std::string::npos) << out->output;

  env.unset("XDG_RUNTIME_DIR");
  out = platform::RunCaptured("sh", {"-c", std::string(MIRVANE_AGENT_TEST_EXE) + " tray 2>&1"}, 30s);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 1);
  EXPECT_NE(out->output.find("XDG_RUNTIME_DIR is not set"), std::string::npos) << out->output;
}

}  // namespace
