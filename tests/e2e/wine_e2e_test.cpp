// mirvane-agent.exe under wine64 against the fake management server on 127.0.0.1, with the fake
// mpv.exe serving its pipe: the agent pairs and shows its code, syncs the manifest, downloads the
// media and checks them, plans and has the player load a slot, uploads a play, brings up the
// command channel, answers the control API with its token, and ends with status 3 after a
// `restart` command. A Linux program: scripts/wine-tests.sh runs it with the Windows build's
// directory in MIRVANE_WINDOWS_BUILD_DIR, each step after the one before, so a failure names
// the first step that did not happen.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/control/control_file.h"
#include "base/crypto.h"
#include "base/time.h"
#include "e2e/agent_process.h"
#include "fakes/fake_server.h"
#include "fakes/fake_ws.h"
#include "fakes/tone.h"
#include "support/helpers.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

using e2e::waitFor;

const char* kPlayerID = "6f1c1b8e-4a5e-4c55-9f57-1a2b3c4d5e6f";
const char* kCmdID = "0b7c8a52-2f7e-4d7e-9d5e-3c1f2a4b5c6d";

std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A path of this machine as the Windows program sees it (Wine's drive Z: is the root).
std::string windowsPath(const fs::path& p) { return "Z:" + p.string(); }

TEST(WineE2E, TheWindowsAgentRunsAgainstTheServer) {
  const char* build = std::getenv("MIRVANE_WINDOWS_BUILD_DIR");
  if (!build || !*build) GTEST_SKIP() << "MIRVANE_WINDOWS_BUILD_DIR names no Windows build";
  const fs::path windowsBuild = fs::absolute(build);
  testutil::TempDir tmp{"wine-e2e"};
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "data");

  fakes::FakeServer server;
  fakes::FakeWSServer ws;
  fakes::PairingScript pairing;
  pairing.endpoints = std::vector<std::string>{ws.URL()};
  pairing.pollsUntilPaired = 2;
  server.SetPairing(pairing);
  server.SetToken(pairing.token);
  const std::string tone = fakes::ToneWav(440, 5);
  const std::string sha = base::Sha256Hex(tone);
  server.SetMedia(sha, tone);
  const json track = {{"id", "00000000-0000-4000-8000-000000000001"},
                      {"title", "tone"},
                      {"kind", "audio"},
                      {"duration_ms", 5000},
                      {"renditions", {{{"profile", "audio-wav"}, {"asset", sha}, {"duration_ms", 5000}}}}};
  const json manifest = {{"player_id", kPlayerID},
                         {"timezone", "UTC"},
                         {"settings",
                          {{"hours.open", "10:00"},
                           {"hours.close", "12:00"},
                           {"rotation.track_repeat_hours", 0},
                           {"rotation.artist_repeat_minutes", 0}}},
                         {"outputs", {{{"id", "audio-main"}, {"kind", "audio"}}}},
                         {"music", {track}},
                         {"assets", {{{"sha256", sha}, {"size", tone.size()}, {"mime", "audio/wav"}}}}};
  server.SetManifest(manifest.dump(), "\"wine-1\"");
  // The server's clock reads 10:30 on a fixed day, within the opening hours whenever the test runs.
  server.SetTime({fakes::TimeStep{
      std::chrono::duration_cast<std::chrono::milliseconds>(*base::ParseRFC3339("2026-03-10T10:30:00Z") - base::Now()),
      0ms}});
  std::atomic<bool> restart = false;
  // Let go of the channel's script before the channel's server goes, whatever the test's end.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release{restart};
  ws.OnConnect([&](fakes::WSPeer& p) {
    p.ReadType("hello");
    while (!restart) std::this_thread::sleep_for(50ms);
    p.Send(json{{"t", "cmd"}, {"cmd_id", kCmdID}, {"name", "restart"}, {"args", json::object()}}.dump());
  });

  // The fake player of this run alone, so that what it notes is this run's.
  const fs::path player = dir / "player";
  fs::create_directories(player);
  fs::copy_file(windowsBuild / "tests/player/mpv.exe", player / "mpv.exe");
  // The fake mpv.exe serves its pipe alone and notes its starts and commands beside itself.
  ::setenv("MIRVANE_FAKE_MPV_SERVE", "1", 1);
  const fs::path data = dir / "data";
  e2e::AgentProcess agent;
  ASSERT_TRUE(agent.spawn(data, {"wine64", (windowsBuild / "src/app/mirvane-agent.exe").string(), "run", "-data",
                                 windowsPath(data), "-server", server.URL(), "-mpv", windowsPath(player / "mpv.exe")}));
  auto said = [&] { return "the agent's output:\n" + readFile(data / "stdout"); };

  // Wine's first start of a program takes its time.
  ASSERT_TRUE(waitFor([&] { return readFile(data / "pairing-code.txt").find("482913") != std::string::npos; }, 90s))
      << "no pairing code; " << said();
  ASSERT_TRUE(waitFor([&] { return server.Count("GET", "/agent/manifest") > 0; }, 30s)) << "no manifest; " << said();
  ASSERT_TRUE(waitFor([&] { return server.Count("GET", "/agent/media/" + sha) > 0; }, 30s))
      << "no download; " << said();
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& e : fs::recursive_directory_iterator(data / "cache")) {
          if (e.path().filename().string().starts_with(sha) && readFile(e.path()) == tone) return true;
        }
        return false;
      },
      30s))
      << "the media is not in the cache whole; " << said();
  ASSERT_TRUE(
      waitFor([&] { return readFile(player / "starts").find("mirvane-mpv-audio-main") != std::string::npos; }, 30s))
      << "no player for the output; " << said();
  ASSERT_TRUE(waitFor(
      [&] {
        auto commands = readFile(player / "commands");
        return commands.find("loadfile") != std::string::npos && commands.find(sha) != std::string::npos;
      },
      30s))
      << "the player loaded no slot; " << said();
  ASSERT_TRUE(waitFor([&] { return server.Count("POST", "/agent/playlog") > 0; }, 60s))
      << "no play uploaded; " << said();
  ASSERT_TRUE(waitFor([&] { return !ws.Frames("hello").empty(); }, 30s)) << "no command channel; " << said();
  EXPECT_EQ(ws.Handshakes().at(0).headers["authorization"], "Bearer " + pairing.token);

  auto info = agent::ReadControl(data.string());
  ASSERT_TRUE(info) << info.error().Text();
  httplib::Client control("127.0.0.1", info->port);
  control.set_read_timeout(10, 0);
  auto refused = control.Get("/status");
  ASSERT_TRUE(refused) << "the control API does not answer";
  EXPECT_EQ(refused->status, 401);
  auto status = control.Get("/status", {{"Authorization", "Bearer " + info->token}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200) << status->body;

  restart = true;
  EXPECT_EQ(agent.WaitExit(30s), 3) << said();
  EXPECT_FALSE(ws.Frames("ack").empty());
}

}  // namespace
