// `mirvane-agent.exe tray` under wine64 on an X server of its own (Xvfb), against a fake control
// API on 127.0.0.1: Wine's notification area shows the icon, which a real click (xdotool) opens,
// and the menu's items reach the fake. First the Windows shell's own tests run on that display,
// which the test programs under ctest lack. A Linux program: scripts/wine-tests.sh runs it with
// the Windows build's directory in MIRVANE_WINDOWS_BUILD_DIR. It makes a Wine prefix of its own,
// so that its display does not meet the desktop of the prefix the other tests share.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agent/control/control_file.h"
#include "base/fs.h"
#include "desktop.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using json = nlohmann::json;

template <class Pred>
bool waitFor(Pred cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The agent's control API as the tray sees it: a fixed status, answers to the actions (403 for a
// skip, as the staff settings would refuse it), and a record of every request.
class FakeControl {
 public:
  FakeControl() {
    server_.Get("/status", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(status_.dump(), "application/json");
    });
    server_.Post(R"(/(volume|mute|skip|sync|restart))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      if (req.path == "/skip") {
        res.status = 403;
        res.set_content(R"({"error": "not allowed by the settings"})", "application/json");
        return;
      }
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeControl() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  bool asked(const std::string& request) {
    auto r = requests();
    return std::find(r.begin(), r.end(), request) != r.end();
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    if (req.get_header_value("Authorization") == "Bearer " + std::string(kToken))
      requests_.push_back(req.method + " " + req.path + (req.body.empty() ? "" : " " + req.body));
  }

 public:
  static constexpr const char* kToken = "wine-tray-token";

 private:
  const json status_ = {
      {"paired", true},
      {"online", true},
      {"version", "0.0.0-wine"},
      {"outputs", {{{"id", "audio-main"}, {"kind", "audio"}, {"mode", "playing"}, {"title", "tone 001"}}}},
      {"downloads", {{"queued", 0}}},
      {"staff", {{"volume", true}, {"skip", true}, {"mute_max_minutes", 30}}}};
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

// The middle of the pixels of a colour, when enough of them show it.
std::optional<std::pair<int, int>> find(const e2e::Screenshot& s, e2e::Rgb c, size_t atLeast) {
  long sx = 0, sy = 0;
  size_t n = 0;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const auto& p = s.pixels[size_t(y * s.width + x)];
      if (p.r == c.r && p.g == c.g && p.b == c.b) sx += x, sy += y, ++n;
    }
  }
  if (n < atLeast) return std::nullopt;
  return std::pair<int, int>{int(sx / long(n)), int(sy / long(n))};
}

// One X server and one Wine prefix for the tests below: making a prefix takes a while.
class WineTray : public ::testing::Test {
 protected:
  static inline std::unique_ptr<testutil::TempDir> tmp;
  static inline fs::path dir, windowsBuild;
  static inline std::shared_ptr<platform::Process> xvfb;
  static inline std::string display, skipped, bootError = "not started";

  static void SetUpTestSuite() {
    const char* build = std::getenv("MIRVANE_WINDOWS_BUILD_DIR");
    if (!build || !*build) {
      skipped = "MIRVANE_WINDOWS_BUILD_DIR names no Windows build";
      return;
    }
    windowsBuild = fs::absolute(build);
    tmp = std::make_unique<testutil::TempDir>("wine-tray");
    dir = tmp->path();
    // Debian installs the 64-bit loader outside the search path.
    const char* path = std::getenv("PATH");
    ::setenv("PATH", ("/usr/lib/wine:" + std::string(path ? path : "/usr/bin:/bin")).c_str(), 1);
    auto [x, number] =
        e2e::startReporting("Xvfb", {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
    xvfb = x;
    if (number.empty()) return;
    display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("WINEPREFIX", (dir / "prefix").c_str(), 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    ::setenv("LC_ALL", "C", 1);  // English texts
    ::unsetenv("LANGUAGE");
    fs::create_directories(dir / "data");
    bootError.clear();
    auto boot = platform::RunCaptured("wine64", {"wineboot", "-i"}, 120s);
    if (!boot)
      bootError = boot.error().Text();
    else if (boot->status != 0)
      bootError = "wineboot -i: status " + std::to_string(boot->status) + ": " + boot->output;
  }
  static void TearDownTestSuite() {
    // The prefix's server and its desktop end with it; nothing else of Wine is touched.
    if (!display.empty()) (void)platform::RunCaptured("wineserver", {"-k"}, 30s);
    if (xvfb) (void)xvfb->Kill();
    tmp.reset();
  }
  void SetUp() override {
    if (!skipped.empty()) GTEST_SKIP() << skipped;
    for (const char* p : {"Xvfb", "xwd", "xdotool", "wine64"})
      ASSERT_TRUE(platform::LookPath(p)) << p << " is missing: scripts/install-deps.sh windows installs it";
    ASSERT_FALSE(display.empty()) << "Xvfb gave no display";
    ASSERT_EQ(bootError, "");
  }

  std::shared_ptr<platform::Process> startTray() {
    platform::StartOptions o;
    o.nullStdout = true;
    o.nullStderr = true;  // the tray's log has it all
    auto p = platform::Process::Start(
        "wine64",
        {(windowsBuild / "src/app/mirvane-agent.exe").string(), "tray", "-data", "Z:" + (dir / "data").string()}, o);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : nullptr;
  }
  std::string trayLog() {
    for (const auto& user : fs::directory_iterator(dir / "prefix/drive_c/users")) {
      auto text = base::ReadFile((user.path() / "Temp/mirvane-tray.log").string());
      if (text) return *text;
    }
    return "";
  }
  std::optional<e2e::Screenshot> shot() { return e2e::screenshot(display, (dir / "screen.xwd").string()); }
  bool xdotool(const std::vector<std::string>& args, std::string* out = nullptr) {
    auto r = platform::RunCaptured("xdotool", args, 20s);
    if (r && out) *out = r->output;
    return r && r->status == 0;
  }
  // Whether a window shows with its corner at (x, y): a menu opens where it was asked for.
  bool windowAt(int x, int y) {
    std::string ids;
    if (!xdotool({"search", "--onlyvisible", "--name", ""}, &ids)) return false;
    std::istringstream in(ids);
    for (std::string id; in >> id;) {
      std::string geometry;
      if (xdotool({"getwindowgeometry", "--shell", id}, &geometry) &&
          geometry.find("X=" + std::to_string(x) + "\n") != std::string::npos &&
          geometry.find("Y=" + std::to_string(y) + "\n") != std::string::npos)
        return true;
    }
    return false;
  }
  // Right-clicks the icon and goes down the menu by keys, as the staff could.
  bool choose(std::pair<int, int> icon, int downs, const std::vector<std::string>& more = {}) {
    const auto [x, y] = icon;
    if (!xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "3"})) return false;
    if (!waitFor([&] { return windowAt(x, y); }, 20s)) return false;
    std::vector<std::string> keys = {"key", "--delay", "100"};
    for (int i = 0; i < downs; ++i) keys.push_back("Down");
    keys.insert(keys.end(), more.begin(), more.end());
    keys.push_back("Return");
    if (!xdotool(keys)) return false;
    // Closed again before the next one opens.
    return waitFor([&] { return !windowAt(x, y); }, 20s);
  }
};

TEST_F(WineTray, TheShellsOwnTestsPassOnADisplay) {
  auto r = platform::RunCaptured("wine64", {(windowsBuild / "tests/tray/tray_shell_test.exe").string()}, 120s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 0) << r->output;
}

TEST_F(WineTray, TheIconShowsTheStateAndItsMenuReachesTheAgent) {
  auto tray = startTray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(waitFor([&] { return trayLog().find(": start\n") != std::string::npos; }, 30s)) << trayLog();

  // No agent yet: the icon is grey in Wine's notification area.
  const e2e::Rgb grey{138, 143, 153}, green{19, 138, 75};
  std::string seen;
  std::optional<std::pair<int, int>> icon;
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = shot();
        if (s) seen = s->summary();
        return s && (icon = find(*s, grey, 30));
      },
      30s))
      << "the screen's commonest colours:" << seen;

  // The agent comes: its status turns the icon green.
  FakeControl api;
  ASSERT_TRUE(agent::WriteControl((dir / "data").string(), {api.port(), FakeControl::kToken, 1}));
  ASSERT_TRUE(waitFor(
      [&] {
        auto s = shot();
        if (s) seen = s->summary();
        return s && (icon = find(*s, green, 30));
      },
      30s))
      << "the screen's commonest colours:" << seen;

  // The menu: three status lines, a separator (the keys pass over it), then Louder, Quieter, Mute.
  ASSERT_TRUE(choose(*icon, 4));
  EXPECT_TRUE(waitFor([&] { return api.asked(R"(POST /volume {"delta": 5})"); }, 20s)) << trayLog();
  ASSERT_TRUE(choose(*icon, 6));
  EXPECT_TRUE(waitFor([&] { return api.asked(R"(POST /mute {"minutes": 30})"); }, 20s)) << trayLog();
  // Technical → (its line) → Sync.
  ASSERT_TRUE(choose(*icon, 8, {"Right", "Down"}));
  EXPECT_TRUE(waitFor([&] { return api.asked("POST /sync"); }, 20s)) << trayLog();

  // A refusal shows in a message box.
  ASSERT_TRUE(choose(*icon, 7));
  ASSERT_TRUE(
      waitFor([&] { return trayLog().find(": skip: 403 not allowed by the settings\n") != std::string::npos; }, 20s))
      << trayLog();
  const std::vector<std::string> box = {"search", "--onlyvisible", "--name", "^Mirvane Player$"};
  std::string boxID;
  ASSERT_TRUE(waitFor([&] { return xdotool(box, &boxID); }, 20s));
  // Without a window manager the keyboard follows the pointer; Return is the box's OK. Wine may
  // take the pointer's arrival a moment after the key, so the key is pressed again until it counts.
  boxID = boxID.substr(0, boxID.find('\n'));
  ASSERT_TRUE(xdotool({"mousemove", "--window", boxID, "20", "20"}));
  EXPECT_TRUE(waitFor(
      [&] {
        (void)xdotool({"key", "Return"});
        return waitFor([&] { return !xdotool(box); }, 2s);
      },
      20s));

  // One tray per session.
  auto second = startTray();
  ASSERT_TRUE(second);
  auto st = second->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 0);
  EXPECT_NE(trayLog().find(": another tray runs in this session\n"), std::string::npos) << trayLog();

  // Close ends the tray.
  ASSERT_TRUE(choose(*icon, 9));
  st = tray->WaitFor(30s);
  ASSERT_TRUE(st.has_value()) << trayLog();
  EXPECT_EQ(*st, 0);
  EXPECT_NE(trayLog().find(": close\n"), std::string::npos) << trayLog();
  EXPECT_NE(trayLog().find(": exit\n"), std::string::npos) << trayLog();
}

}  // namespace
