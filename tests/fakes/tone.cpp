/*
 * Builds a WAV file in memory, samples first, because the 44-byte header put in front of them
 * states their length.
 */
#include "fakes/tone.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace fakes {

std::string ToneWav(double rootHz, double seconds) {
  const int rate = 22050;
  const uint32_t samples = static_cast<uint32_t>(rate * seconds);
  // Half a second at most and a quarter of a short tone: 1 second fades over 0.25 at each end.
  const double fade = std::min(0.5, seconds / 4);
  std::string data;
  data.reserve(samples * 2);
  for (uint32_t i = 0; i < samples; ++i) {
    double t = double(i) / rate;
    double env = std::min({1.0, t / fade, (seconds - t) / fade});
    double v = 0.25 * std::sin(2 * std::numbers::pi * rootHz * t) +
               0.15 * std::sin(2 * std::numbers::pi * rootHz * 1.25 * t) +
               0.1 * std::sin(2 * std::numbers::pi * rootHz * 1.5 * t);
    // The three sines sum to at most 0.5, so the peak stays within 0.5 * 32767 * 0.8, about 13107,
    // well inside 16 bits.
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
  // 36 is the header after the RIFF size field: 44 bytes less the first 8.
  std::string wav = "RIFF" + le32(36 + uint32_t(data.size())) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(rate) +
                    le32(rate * 2) + le16(2) + le16(16) + "data" + le32(uint32_t(data.size()));
  return wav + data;
}

}  // namespace fakes
