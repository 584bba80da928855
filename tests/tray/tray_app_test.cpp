// The tray application over a recording icon facility, against the real control API of an agent.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "agent/control_fixture.h"
#include "base/fs.h"
#include "platform/session_lock.h"
#include "support/helpers.h"
#include "tray/tray_app.h"

namespace agent_test {
namespace {

// Records what the tray puts on screen; clicks come from the test.
class FakeShell : public tray::Shell {
 public:
  struct Item {
    int parent = 0;
    std::string title;
    bool enabled = true, visible = true;
  };

  // Takes the place of a desktop event loop: it blocks the calling thread until Quit(). The click
  // handler is stored before ready() adds the menu, so whoever finds an item can also click it.
  void Run(std::function<void()> ready, std::function<void(int)> clicked) override {
    {
      std::lock_guard lk(mu_);
      clicked_ = std::move(clicked);
    }
    // Called without the lock, since ready adds items through AddItem, which takes the same
    // non-recursive mutex.
    ready();
    std::unique_lock lk(mu_);
    // quit_ is not reset, so a Quit() that comes before Run() still counts, and one shell serves a
    // single run.
    cv_.wait(lk, [&] { return quit_; });
  }
  void Quit() override {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void SetIcon(const std::string& name) override {
    locked([&] { icon_ = name; });
  }
  void SetTooltip(const std::string& text) override {
    locked([&] { tooltip_ = text; });
  }
  int AddItem(int parent, const std::string& title, bool enabled) override {
    std::lock_guard lk(mu_);
    // IDs count up from 1 in the order of adding, which is what kLine1 to kLine3 rely on.
    int id = next_++;
    items_[id] = {parent, title, enabled, true};
    return id;
  }
  void AddSeparator(int) override {
    // A separator uses up an ID but gets no entry, so at() throws for it.
    locked([&] { ++next_; });
  }
  void SetTitle(int item, const std::string& title) override {
    // at() throws on an unknown ID, where operator[] would quietly create an item.
    locked([&] { items_.at(item).title = title; });
  }
  void SetEnabled(int item, bool enabled) override {
    locked([&] { items_.at(item).enabled = enabled; });
  }
  void SetVisible(int item, bool visible) override {
    locked([&] { items_.at(item).visible = visible; });
  }
  void Box(const std::string& title, const std::string& text) override {
    locked([&] { boxes_.push_back(title + "|" + text); });
  }

  // The test's side.
  void click(const std::string& title) {
    // The handler is copied under the lock and called after it is dropped, so it is free to call
    // back into the shell. It runs on the test's thread.
    std::function<void(int)> clicked;
    int id = -1;
    {
      std::lock_guard lk(mu_);
      // With equal titles the highest ID wins here, while item() returns the lowest.
      for (const auto& [i, it] : items_)
        if (it.title == title) id = i;
      clicked = clicked_;
    }
    ASSERT_GE(id, 0) << "no item " << title;
    clicked(id);
  }
  std::optional<Item> item(const std::string& title) {
    std::lock_guard lk(mu_);
    for (const auto& [i, it] : items_)
      if (it.title == title) return it;
    return std::nullopt;
  }
  Item at(int id) {
    std::lock_guard lk(mu_);
    return items_.at(id);
  }
  std::string icon() { return get(icon_); }
  std::string tooltip() { return get(tooltip_); }
  std::vector<std::string> boxes() { return get(boxes_); }
  bool quitted() { return get(quit_); }

 private:
  template <class F>
  void locked(F f) {
    std::lock_guard lk(mu_);
    f();
  }
  template <class T>
  T get(const T& v) {
    // The argument is a reference, so the member is first read under this lock, and the returned
    // copy is complete before the lock goes.
    std::lock_guard lk(mu_);
    return v;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  int next_ = 1;
  std::map<int, Item> items_;
  std::string icon_, tooltip_;
  std::vector<std::string> boxes_;
  std::function<void(int)> clicked_;
};

// Line 1, 2 and 3 are the first three items the ready handler adds.
constexpr int kLine1 = 1, kLine2 = 2, kLine3 = 3;

// Runs the real tray::runTray with its surroundings replaced through cfg: the shell records, and
// the hooks for starting a tray, asking a version and opening a file only note the call. Tests
// adjust cfg before the tray starts, because the tray thread uses it from then on.
class TrayApp : public ControlTest {
 protected:
  testutil::TempDir tmp{"mirvane-tray"};
  // Serves as XDG_RUNTIME_DIR, so that the tests do not meet the lock of a tray in the developer's
  // own session.
  testutil::TempDir runtime{"mirvane-run"};
  std::string savedRuntime;
  FakeShell shell;
  std::mutex mu;
  std::vector<std::string> started, opened;  // guarded by mu
  // Read by versionOf on the tray's side without mu; change it only while no tray runs.
  std::string installedVersion = "0.2.0";
  std::atomic<int> versionAsked{0};
  tray::TrayConfig cfg;
  std::jthread trayThread;
  // Stays at -1 until runTray returns, which tells a running tray from exit codes 0 and 1.
  std::atomic<int> exitStatus{-1};

  void SetUp() override {
    ControlTest::SetUp();
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) savedRuntime = r;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    cfg.dataDir = dir.string();
    cfg.version = "0.1.2";
    cfg.tempDir = tmp.path();
    // The hooks below never execute this path: versionOf ignores it and startTray only records it.
    cfg.installedPath = "/bin/true";
    // Short, so that tests waiting for several passes finish quickly.
    cfg.periods.poll = std::chrono::milliseconds(20);
    cfg.openShell = [this](const std::string& iconDir,
                           std::chrono::milliseconds) -> base::Result<std::unique_ptr<tray::Shell>> {
      // Set before the shell runs. A test may read it after startTray(), which has by then seen a
      // menu item through the shell's mutex.
      iconDirSeen = iconDir;
      return std::unique_ptr<tray::Shell>(new Forward(shell));
    };
    cfg.startTray = [this](const std::string& exe) {
      std::lock_guard lk(mu);
      started.push_back(exe);
      return base::Ok();
    };
    cfg.versionOf = [this](const std::string&) -> base::Result<std::string> {
      ++versionAsked;
      return installedVersion;
    };
    cfg.openFile = [this](const std::string& path) {
      std::lock_guard lk(mu);
      opened.push_back(path);
      return base::Ok();
    };
  }
  void TearDown() override {
    // Quit comes first: a test that stopped at a failed ASSERT leaves the tray in Run(), and the
    // join would wait forever. The join in turn precedes the fixture's teardown, so the tray does
    // not outlive the agent it polls.
    shell.Quit();
    if (trayThread.joinable()) trayThread.join();
    if (savedRuntime.empty())
      ::unsetenv("XDG_RUNTIME_DIR");
    else
      ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    ControlTest::TearDown();
  }

  void startTray() {
    trayThread = std::jthread([this] { exitStatus = tray::runTray(cfg); });
    // The three line items are added before this one, so once it exists at() can read them without
    // throwing.
    ASSERT_TRUE(waitFor([&] { return shell.item("Close the icon (broadcast goes on)").has_value(); }));
  }
  // A log that does not exist yet reads as empty, so waits can poll this.
  std::string trayLog() { return base::ReadFile(tmp / "mirvane-tray.log").value_or(""); }
  bool line1Is(const std::string& text) { return shell.at(kLine1).title == text; }

  std::string iconDirSeen;

  // Hands the test's shell to runTray, which owns what openShell gives it.
  struct Forward : tray::Shell {
    explicit Forward(FakeShell& target) : s(target) {}
    void Run(std::function<void()> r, std::function<void(int)> c) override { s.Run(std::move(r), std::move(c)); }
    void Quit() override { s.Quit(); }
    void SetIcon(const std::string& n) override { s.SetIcon(n); }
    void SetTooltip(const std::string& t) override { s.SetTooltip(t); }
    int AddItem(int p, const std::string& t, bool e) override { return s.AddItem(p, t, e); }
    void AddSeparator(int p) override { s.AddSeparator(p); }
    void SetTitle(int i, const std::string& t) override { s.SetTitle(i, t); }
    void SetEnabled(int i, bool e) override { s.SetEnabled(i, e); }
    void SetVisible(int i, bool v) override { s.SetVisible(i, v); }
    void Box(const std::string& t, const std::string& x) override { s.Box(t, x); }
    // A reference, so what was recorded outlives the Forward that runTray destroys.
    FakeShell& s;
  };
};

TEST_F(TrayApp, ShowsTheAgentAndSendsTheClicks) {
  ::setenv("LANGUAGE", "en", 1);
  // These limits make the agent refuse both the skip and the mute clicked below.
  storeManifest(manifest(json::array(), {{"staff.mute_max_minutes", 0}, {"staff.allow_skip_track", false}}));
  startAPI();
  startTray();
  EXPECT_NE(trayLog().find(": start\n"), std::string::npos) << trayLog();
  // The icons the indicator reads are files in a private folder of the session.
  struct stat st {};
  ASSERT_EQ(::stat(iconDirSeen.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(iconDirSeen + "/mirvane-tray-amber.png"));

  // The fixture's agent is not paired.
  ASSERT_TRUE(waitFor([&] { return line1Is("Not paired"); }));
  EXPECT_EQ(shell.icon(), "mirvane-tray-amber");
  EXPECT_EQ(shell.at(kLine2).title, "Now: —");
  EXPECT_TRUE(shell.at(kLine2).visible);
  EXPECT_EQ(shell.tooltip(), "Mirvane — Not paired\n—");
  // Equal parents put the version line in the same menu as "Sync", without the test knowing that
  // menu's ID.
  EXPECT_EQ(shell.item("Version 0.1.2")->parent, shell.item("Sync")->parent);
  EXPECT_FALSE(shell.item("Skip track")->enabled);
  EXPECT_TRUE(shell.item("Louder")->enabled);
  auto mute = shell.item("Mute for 0 min");
  ASSERT_TRUE(mute);
  EXPECT_FALSE(mute->enabled);
  // "Unmute" exists from the start and is only hidden while nothing is muted.
  EXPECT_FALSE(shell.item("Unmute")->visible);

  shell.click("Louder");
  ASSERT_TRUE(waitFor([&] { return trayLog().find(": louder done\n") != std::string::npos; })) << trayLog();
  // Refusals by the staff settings read as such; a mute asks for at least 1 minute, above the
  // limit of 0 here.
  shell.click("Skip track");
  shell.click("Mute for 0 min");
  // click() ignores the enabled flag, so both greyed items still reach the agent and the refusals
  // are its own. Both texts are the same, so the order in which the boxes arrive does not matter.
  ASSERT_TRUE(waitFor([&] { return shell.boxes().size() == 2; }));
  EXPECT_EQ(shell.boxes()[0], "Mirvane Player|Not allowed by the admin settings.");
  EXPECT_EQ(shell.boxes()[1], "Mirvane Player|Not allowed by the admin settings.");
  EXPECT_NE(trayLog().find(": mute: 403 "), std::string::npos) << trayLog();

  shell.click("Open the log");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return opened.size() == 1;
  }));
  EXPECT_EQ(opened[0], tmp / "mirvane-agent-log.txt");
  ASSERT_EQ(::stat(opened[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  shell.click("Close the icon (broadcast goes on)");
  // The status is stored after runTray returns, so its closing work on the log, the icons and the
  // lock is over before the checks below.
  ASSERT_TRUE(waitFor([&] { return exitStatus == 0; }));
  EXPECT_NE(trayLog().find(": exit\n"), std::string::npos) << trayLog();
  EXPECT_FALSE(std::filesystem::exists(iconDirSeen));
  // The lock went with it.
  auto lock = platform::SessionLock::Acquire(runtime.path(), "mirvane-tray.lock");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(*lock);
}

TEST_F(TrayApp, NoAgentIsGreyAndAFailedLogViewSaysSo) {
  ::setenv("LANGUAGE", "en", 1);
  cfg.tempDir = tmp / "not-there";  // neither the tray's log nor the log view can be written
  // No API has been started yet, so the tray finds no agent. The same tray must pick it up by
  // polling once startAPI() runs below.
  startTray();
  ASSERT_TRUE(waitFor([&] { return line1Is("The player is not running"); }));
  EXPECT_EQ(shell.icon(), "mirvane-tray-grey");
  EXPECT_EQ(shell.tooltip(), "Mirvane Player — The player is not running");
  EXPECT_FALSE(shell.at(kLine2).visible);
  EXPECT_FALSE(shell.at(kLine3).visible);

  storeManifest(manifest(json::array()));
  startAPI();
  ASSERT_TRUE(waitFor([&] { return line1Is("Not paired"); }));
  shell.click("Open the log");
  ASSERT_TRUE(waitFor([&] { return shell.boxes().size() == 1; }));
  EXPECT_TRUE(shell.boxes()[0].starts_with("Mirvane Player|Could not do it.\n\nopen " + tmp / "not-there"))
      << shell.boxes()[0];
}

TEST_F(TrayApp, OnePerSession) {
  // Must stay alive across runTray: it plays the tray that already holds the session.
  auto held = platform::SessionLock::Acquire(runtime.path(), "mirvane-tray.lock");
  ASSERT_TRUE(held && *held);
  // Called on the test's own thread, as it should return without entering Run(). Finding another
  // tray counts as a normal end, hence 0.
  EXPECT_EQ(tray::runTray(cfg), 0);
  EXPECT_NE(trayLog().find("tray 0.1.2 pid " + std::to_string(::getpid()) + ": another tray runs in this session\n"),
            std::string::npos)
      << trayLog();
  // Together with the line above, this shows that the tray gave up before its normal start.
  EXPECT_EQ(trayLog().find(": start"), std::string::npos);
}

TEST_F(TrayApp, WithoutADesktopItEndsWithTheReason) {
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(tray::runTray(cfg), 1);
  EXPECT_NE(trayLog().find("XDG_RUNTIME_DIR is not set"), std::string::npos) << trayLog();

  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  cfg.openShell = [](const std::string&, std::chrono::milliseconds) -> base::Result<std::unique_ptr<tray::Shell>> {
    return base::Error("no notification host: none registered");
  };
  // This time the session folder is there and the shell fails to open, which ends with the same
  // exit code but another reason.
  EXPECT_EQ(tray::runTray(cfg), 1);
  EXPECT_NE(trayLog().find(": no notification host: none registered\n"), std::string::npos) << trayLog();
  // Nothing is left in the session's folder but the lock.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(runtime.path()), {}), 1);
}

TEST_F(TrayApp, RelaunchesOnceAndOnlyIntoTheAgentsVersion) {
  cfg.version = "0.1.1";  // the agent runs 0.1.2
  storeManifest(manifest(json::array()));
  startAPI();
  startTray();
  // The installed build is still another version: starting it would only relaunch again.
  ASSERT_TRUE(waitFor([&] { return trayLog().find("not relaunched") != std::string::npos; })) << trayLog();
  ASSERT_TRUE(waitFor([&] { return line1Is("Not paired"); }));
  // Blanking the title makes the next wait meaningful: it can succeed only if a later pass writes
  // the line again.
  shell.SetTitle(kLine1, "");
  ASSERT_TRUE(waitFor([&] { return line1Is("Not paired"); }));  // a few more passes
  // Later passes have run by now, so a count of 1 shows that the refusal is remembered and not
  // worked out anew on each poll.
  EXPECT_EQ(versionAsked, 1);
  EXPECT_TRUE(started.empty());
  shell.Quit();
  // Joining frees the session lock, without which the next runTray would end as a second tray. It
  // also ends the use of cfg and installedVersion, which change below.
  trayThread.join();

  // Installed anew: the next tray process hands over.
  installedVersion = "0.1.2";
  // The first shell has already quit, so its Run() would return at once and prove nothing about
  // the handover.
  FakeShell fresh;
  cfg.openShell = [&](const std::string&, std::chrono::milliseconds) -> base::Result<std::unique_ptr<tray::Shell>> {
    return std::unique_ptr<tray::Shell>(new Forward(fresh));
  };
  // Nothing in the test quits this shell; if the tray did not do so itself after handing over,
  // this call would hang.
  EXPECT_EQ(tray::runTray(cfg), 0);  // returns once it has handed over
  EXPECT_TRUE(fresh.quitted());
  std::lock_guard lk(mu);
  EXPECT_EQ(started, std::vector<std::string>{"/bin/true"});
  EXPECT_NE(trayLog().find("tray 0.1.1: the player runs another version, relaunched from /bin/true\n"),
            std::string::npos)
      << trayLog();
}

TEST_F(TrayApp, ADevBuildNeverRelaunches) {
  // Differs from the agent's 0.1.2, so a version comparison alone would ask for a relaunch.
  cfg.version = "dev";
  storeManifest(manifest(json::array()));
  startAPI();
  startTray();
  ASSERT_TRUE(waitFor([&] { return line1Is("Not paired"); }));
  // As in the relaunch test, the blanked title proves that another pass has run.
  shell.SetTitle(kLine1, "");
  ASSERT_TRUE(waitFor([&] { return line1Is("Not paired"); }));
  EXPECT_EQ(versionAsked, 0);
}

}  // namespace
}  // namespace agent_test
