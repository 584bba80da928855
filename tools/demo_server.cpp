// A management server on 127.0.0.1 with demo content: a pairing that completes on the second
// poll, a day of generated music, one advertising campaign and an emergency item.
// Prints its URL on the first line of standard output and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "fakes/fake_server.h"

namespace {

// A mono 16-bit WAV of a soft chord that fades in and out, so tracks are told apart by ear.
std::string tone(double rootHz, int seconds) {
  const int rate = 22050;
  const uint32_t samples = static_cast<uint32_t>(rate * seconds);
  std::string data;
  data.reserve(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) {
    double t = double(i) / rate;
    double env = std::min({1.0, t / 0.5, (seconds - t) / 0.5});
    double v = 0.25 * std::sin(2 * M_PI * rootHz * t) + 0.15 * std::sin(2 * M_PI * rootHz * 1.25 * t) +
               0.1 * std::sin(2 * M_PI * rootHz * 1.5 * t);
    auto s = static_cast<int16_t>(std::lround(v * env * 32767 * 0.8));
    data += static_cast<char>(s & 0xff);
    data += static_cast<char>((s >> 8) & 0xff);
  }
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int k = 0; k < 4; ++k) s[k] = static_cast<char>((v >> (8 * k)) & 0xff);
    return s;
  };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
  std::string wav = "RIFF" + le32(36 + uint32_t(data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                    le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" + le32(uint32_t(data.size()));
  return wav + data;
}

struct Media {
  std::string sha;
  std::string bytes;
  int seconds;
};

nlohmann::json item(const std::string& id, const std::string& title, const std::string& artist, const std::string& lang,
                    const Media& m) {
  nlohmann::json it = {{"id", id},
                       {"title", title},
                       {"kind", "audio"},
                       {"role", "music"},
                       {"duration_ms", m.seconds * 1000},
                       {"renditions", {{{"profile", "audio-wav"}, {"asset", m.sha}, {"duration_ms", m.seconds * 1000}}}}};
  if (!artist.empty()) it["artist"] = artist;
  if (!lang.empty()) it["lang"] = lang;
  return it;
}

}  // namespace

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  fakes::FakeServer server;
  fakes::PairingScript pairing;
  pairing.code = "314159";
  pairing.pollsUntilPaired = 2;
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
    Media m{"", tone(hz, seconds), seconds};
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
         {"schedule", {{"type", "every"}, {"every_minutes", 5}}},
         {"creatives",
          {{{"target", "audio"},
            {"variants", {item("00000000-0000-4000-8000-000000000102", "Bakery spot", "", "", spot)}}}}}}}},
      {"emergency", {item("00000000-0000-4000-8000-000000000201", "Calm pad", "", "", calm)}},
      {"assets", assets},
  };
  server.SetManifest(manifest.dump(), "\"demo-1\"");

  std::printf("%s\n", server.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
