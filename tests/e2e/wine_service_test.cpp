// mirvane-agent.exe's service words against Wine's service manager, in a Wine prefix of the
// test's own: installed, queried, started (the agent runs as the service), stopped, its exit
// status 3 reported as the service's failure, and removed; `sc query` shows each state. Wine
// keeps a service's recovery action but never fires it, so the test reads the configuration back
// (tests/platform/service_probe.cpp) instead. A Linux program: scripts/wine-tests.sh runs it with
// the Windows build's directory in MIRVANE_WINDOWS_BUILD_DIR.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <regex>
#include <sstream>

#include "agent/control/control_file.h"
#include "e2e/agent_process.h"
#include "e2e/wine_prefix.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;
using e2e::waitFor;
using e2e::windowsPath;
using e2e::WinePrefix;
using e2e::WineRun;
namespace fs = std::filesystem;

std::string said(const WineRun& r) {
  return "status " + std::to_string(r.status) + ", out: " + r.out + ", err: " + r.err;
}

std::map<std::string, std::string> keyValues(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// The STATE line of `sc query`: "RUNNING", "STOPPED", ..., or "" when sc knows no such service.
std::string scState(const WinePrefix& wine) {
  WineRun r = wine.Wine({"sc", "query", "mirvane-agent"});
  std::smatch m;
  static const std::regex state(R"(STATE\s*:\s*[0-9a-fA-F]+\s+(\w+))");
  return std::regex_search(r.out, m, state) ? m[1].str() : "";
}

TEST(WineService, InstalledStartedStoppedAndRemovedThroughTheServiceManager) {
  const char* build = std::getenv("MIRVANE_WINDOWS_BUILD_DIR");
  if (!build || !*build) GTEST_SKIP() << "MIRVANE_WINDOWS_BUILD_DIR names no Windows build";
  const fs::path windowsBuild = fs::absolute(build);
  const std::string exe = windowsPath(windowsBuild / "src/app/mirvane-agent.exe");
  const std::string probe = windowsPath(windowsBuild / "tests/platform/service_probe.exe");
  testutil::TempDir tmp{"wine-service"};
  const fs::path dir = tmp.path();
  WinePrefix wine(dir / "wine");
  ASSERT_TRUE(wine.ok()) << "Wine could not make its prefix";
  const fs::path data = dir / "data";
  const std::string server = "http://127.0.0.1:9";
  const std::vector<std::string> flags = {"-data", windowsPath(data), "-server",
                                          server,  "-mpv-args",       "--volume=50 --ao=null"};
  auto word = [&](const std::string& w) {
    std::vector<std::string> args = {exe, w};
    args.insert(args.end(), flags.begin(), flags.end());
    return wine.Wine(args, 120s);
  };

  WineRun status = word("status");
  EXPECT_EQ(status.status, 1) << said(status);
  EXPECT_EQ(status.out, "\n");
  EXPECT_EQ(status.err, "the service is not installed\n");

  WineRun install = word("install");
  ASSERT_EQ(install.status, 0) << said(install);
  EXPECT_EQ(scState(wine), "STOPPED");
  auto cfg = keyValues(wine.Wine({probe, "mirvane-agent"}).out);
  EXPECT_EQ(cfg["type"], "16");  // own process
  EXPECT_EQ(cfg["start"], "2");  // automatic
  EXPECT_EQ(cfg["display"], "Mirvane Player");
  EXPECT_TRUE(cfg["description"].starts_with("Background music, ads and announcements player (")) << cfg["description"];
  EXPECT_EQ(cfg["binary"], "\"" + exe + "\" run -data " + windowsPath(data) + " -server " + server +
                               " -mpv mpv -mpv-args \"--volume=50 --ao=null\"");
  // Restart after 2 s, the count of failures reset after 600 s: Wine takes the setting and keeps
  // none of it, so only Windows shows it here (the values handed over are the unit tests').
  if (cfg["failure_actions"] != "unknown to this system") {
    EXPECT_EQ(cfg["reset"], "600");
    EXPECT_EQ(cfg["actions"], "1/2000");
  }
  // A stop with an error counts as a failure: Windows keeps that setting, Wine has none.
  EXPECT_TRUE(cfg["failure_flag"] == "1" || cfg["failure_flag"] == "unknown to this system") << cfg["failure_flag"];
  EXPECT_EQ(cfg["eventlog"], "%SystemRoot%\\System32\\EventCreate.exe/7");

  WineRun again = word("install");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Failed to install Mirvane Player: service mirvane-agent already exists\n");
  EXPECT_EQ(word("status").out, "stopped\n");

  WineRun start = word("start");
  ASSERT_EQ(start.status, 0) << said(start);
  EXPECT_EQ(scState(wine), "RUNNING");
  EXPECT_EQ(word("status").out, "running\n");
  // The service's run is the agent's: it opens its control API.
  ASSERT_TRUE(waitFor([&] { return bool(agent::ReadControl(data.string())); }, 30s)) << e2e::slurp(data / "agent.log");

  WineRun stop = word("stop");
  ASSERT_EQ(stop.status, 0) << said(stop);
  EXPECT_EQ(scState(wine), "STOPPED");
  EXPECT_EQ(keyValues(wine.Wine({probe, "mirvane-agent"}).out)["exit"], "0/0");  // an orderly stop

  std::error_code ec;
  fs::remove(data / "control.json", ec);
  WineRun restart = word("restart");
  ASSERT_EQ(restart.status, 0) << said(restart);
  EXPECT_EQ(scState(wine), "RUNNING");

  // The agent's own restart ends its run with status 3: the service stops with that as its
  // failure, which is what sets off the recovery action on Windows.
  ASSERT_TRUE(waitFor([&] { return bool(agent::ReadControl(data.string())); }, 30s));
  auto info = agent::ReadControl(data.string());
  httplib::Client control("127.0.0.1", info->port);
  control.set_read_timeout(10, 0);
  auto asked = control.Post("/restart", {{"Authorization", "Bearer " + info->token}}, "", "application/json");
  ASSERT_TRUE(asked) << "the control API does not answer";
  EXPECT_EQ(asked->status, 200) << asked->body;
  EXPECT_TRUE(waitFor([&] { return scState(wine) == "STOPPED"; }, 60s));
  EXPECT_EQ(keyValues(wine.Wine({probe, "mirvane-agent"}).out)["exit"], "1066/3");  // a service-specific error 3

  WineRun uninstall = word("uninstall");
  ASSERT_EQ(uninstall.status, 0) << said(uninstall);
  EXPECT_EQ(scState(wine), "");
  auto gone = keyValues(wine.Wine({probe, "mirvane-agent"}).out);
  EXPECT_EQ(gone["installed"], "0");
  EXPECT_EQ(gone["eventlog"], "");
  WineRun twice = word("uninstall");
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "Failed to uninstall Mirvane Player: the service is not installed\n");
}

}  // namespace
