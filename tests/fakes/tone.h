#pragma once
// Short generated sound files for tests and the demo: real media that mpv decodes.
#include <string>

namespace fakes {

// A mono 16-bit PCM WAV of a soft chord on rootHz, seconds long, fading in and out.
std::string ToneWav(double rootHz, double seconds);

}  // namespace fakes
