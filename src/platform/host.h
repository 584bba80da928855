#pragma once
// The machine the agent runs on.
#include <string>

namespace platform {

// The machine's name on the network; empty when the system cannot tell.
std::string HostName();

// This system as the server names it in the device's details, and the key of this system's builds
// in a release's files. Fixed when the program is built: an agent never fetches another system's
// build.
#ifdef _WIN32
inline constexpr char kSystemName[] = "windows";
inline constexpr char kReleasePlatform[] = "windows-amd64";
#else
inline constexpr char kSystemName[] = "linux";
inline constexpr char kReleasePlatform[] = "linux-amd64";
#endif

}  // namespace platform
