// A management server on 127.0.0.1 with demo content: a pairing that completes on the second
// poll, a day of generated music, one advertising campaign and an emergency item, and a command
// channel that prints the agent's hello and heartbeats and, a while after the agent connects,
// sends "show_id" and "set_volume" and prints their acks.
// Prints its URL on the first line of standard output and serves until SIGINT or SIGTERM; with
// -write-manifest FILE it writes the demo manifest to FILE and exits instead.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "base/uuid.h"
#include "fakes/fake_server.h"
#include "fakes/fake_ws.h"
#include "fakes/tone.h"

namespace {

struct Media {
  std::string sha;
  std::string bytes;
  int seconds;
};

nlohmann::json item(const std::string& id, const std::string& title, const std::string& artist, const std::string& lang,
                    const Media& m) {
  nlohmann::json it = {
      {"id", id},
      {"title", title},
      {"kind", "audio"},
      {"role", "music"},
      {"duration_ms", m.seconds * 1000},
      {"renditions", {{{"profile", "audio-wav"}, {"asset", m.sha}, {"duration_ms", m.seconds * 1000}}}}};
  if (!artist.empty()) it["artist"] = artist;
  if (!lang.empty()) it["lang"] = lang;
  return it;
}

void print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Prints one frame of the agent on one line; true when it is the ack of cmdID.
bool show(const fakes::WSFrame& f, const std::string& cmdID) {
  auto j = nlohmann::json::parse(f.text, nullptr, false);
  std::string t = f.type();
  if (t == "hello") {
    print("channel: hello version " + j.value("version", "") + " capabilities " + j["capabilities"].dump());
  } else if (t == "heartbeat") {
    print("channel: heartbeat " + j["status"].dump());
  } else if (t == "ack") {
    print("channel: ack " + f.text);
    return j.value("cmd_id", "") == cmdID;
  } else {
    print("channel: " + f.text);
  }
  return false;
}

// The channel of one connection: frames are printed as they come; once `delay` has passed since
// the connection opened, one command at a time is sent and its ack awaited.
void channel(fakes::WSPeer& p, std::chrono::milliseconds delay) {
  print("channel: agent connected (connection " + std::to_string(p.Conn()) + ")");
  auto due = fakes::Clock::now() + delay;
  for (auto now = fakes::Clock::now(); now < due; now = fakes::Clock::now()) {
    if (!p.WaitReadable(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) continue;
    auto f = p.Read();
    if (!f) return;
    show(*f, "");
  }
  // Fresh IDs: the agent answers an ID it has seen from its record, without running it again.
  const nlohmann::json commands[] = {
      {{"t", "cmd"}, {"cmd_id", base::UUID::NewV4().String()}, {"name", "show_id"}, {"args", {{"seconds", 10}}}},
      {{"t", "cmd"},
       {"cmd_id", base::UUID::NewV4().String()},
       {"name", "set_volume"},
       {"args", {{"output", "audio-main"}, {"value", 35}}}},
  };
  for (const auto& c : commands) {
    print("channel: sending " + c.dump());
    if (!p.Send(c.dump())) return;
    for (;;) {
      auto f = p.Read();
      if (!f) return;
      if (show(*f, c["cmd_id"])) break;
    }
  }
  while (auto f = p.Read()) show(*f, "");
}

}  // namespace

int main(int argc, char** argv) {
  // -command-delay D: how long after the agent connects the commands go ("1m0s" by default; "5s").
  // -write-manifest FILE: writes the demo manifest to FILE and exits.
  std::string manifestFile;
  std::chrono::milliseconds commandDelay = std::chrono::seconds(60);
  for (int i = 1; i + 1 < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "-write-manifest") manifestFile = argv[i + 1];
    if (flag == "-command-delay") {
      auto d = base::ParseDuration(argv[i + 1]);
      if (!d) {
        std::fprintf(stderr, "-command-delay: %s\n", d.error().Text().c_str());
        return 2;
      }
      commandDelay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakes::FakeServer server;
  fakes::FakeWSServer ws;
  ws.OnConnect([commandDelay](fakes::WSPeer& p) { channel(p, commandDelay); });
  fakes::PairingScript pairing;
  pairing.code = "314159";
  pairing.pollsUntilPaired = 2;
  pairing.endpoints = std::vector<std::string>{ws.URL()};
  server.SetPairing(pairing);

  struct Track {
    const char* title;
    const char* artist;
    double hz;
    int seconds;
  };
  const Track tracks[] = {
      {"Morning Light", "The Quiet Shelves", 220.0, 40}, {"Aisle Seven", "The Quiet Shelves", 246.9, 35},
      {"Checkout Waltz", "Lena Marsh", 261.6, 45},       {"Fresh Bread", "Lena Marsh", 293.7, 30},
      {"Window Display", "North Arcade", 329.6, 50},     {"Closing Time Blues", "North Arcade", 196.0, 40},
  };
  nlohmann::json music = nlohmann::json::array(), assets = nlohmann::json::array();
  auto add = [&](double hz, int seconds) {
    Media m{"", fakes::ToneWav(hz, seconds), seconds};
    m.sha = base::Sha256Hex(m.bytes);
    server.SetMedia(m.sha, m.bytes);
    assets.push_back({{"sha256", m.sha}, {"size", m.bytes.size()}, {"mime", "audio/wav"}});
    return m;
  };
  int n = 0;
  for (const auto& t : tracks) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-0000000000%02d", ++n);
    music.push_back(item(id, t.title, t.artist, "", add(t.hz, t.seconds)));
  }
  Media spot = add(523.3, 8);
  Media calm = add(174.6, 60);

  nlohmann::json manifest = {
      {"player_id", pairing.playerID},
      {"country", "UA"},
      {"timezone", "Local"},
      {"settings",
       {{"hours.open", "00:00"},
        {"hours.close", "23:59"},
        {"rotation.track_repeat_hours", 0},
        {"rotation.artist_repeat_minutes", 0},
        {"audio.volume", 50}}},
      {"outputs", {{{"id", "audio-main"}, {"kind", "audio"}, {"video_sound_policy", "duck_music"}}}},
      {"music", music},
      {"slides", nlohmann::json::array()},
      {"campaigns",
       {{{"id", "00000000-0000-4000-8000-000000000101"},
         {"advertiser", "Corner Bakery"},
         {"category", "food"},
         {"schedule", {{"type", "every"}, {"every_minutes", 2}}},
         {"creatives",
          {{{"target", "audio"},
            {"variants", {item("00000000-0000-4000-8000-000000000102", "Bakery spot", "", "", spot)}}}}}}}},
      {"emergency", {item("00000000-0000-4000-8000-000000000201", "Calm pad", "", "", calm)}},
      {"assets", assets},
  };
  if (!manifestFile.empty()) {
    std::ofstream out(manifestFile);
    out << manifest.dump(2) << "\n";
    out.close();
    return out ? 0 : 1;
  }
  server.SetManifest(manifest.dump(), "\"demo-1\"");
  // One line per play-log batch, so the demo shows what the agent played.
  server.Handle("POST", "/agent/playlog", [](const fakes::RecordedRequest& r) {
    auto events = nlohmann::json::parse(r.body, nullptr, false);
    fakes::Reply rep;
    if (!events.is_array()) {
      rep.status = 400;
      rep.body = R"({"error":"bad_request"})";
      return rep;
    }
    nlohmann::json accepted = nlohmann::json::array();
    std::string summary;
    for (const auto& e : events) {
      if (!e.is_object() || !e.contains("event_id")) continue;
      accepted.push_back(e["event_id"]);
      summary += " " + e.value("role", "?") + ":" + e.value("result", "?");
    }
    std::printf("playlog: %zu events:%s\n", accepted.size(), summary.c_str());
    std::fflush(stdout);
    rep.body = nlohmann::json{{"accepted", accepted}, {"rejected", nlohmann::json::array()}}.dump();
    return rep;
  });

  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
