#pragma once
// The machine the agent runs on.
#include <ostream>
#include <string>
#include <vector>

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

// The user's preferred interface languages by name ("uk-UA"), the first preferred first; empty
// where the system keeps no such list (Linux: the environment's LANGUAGE and LC_* say it).
std::vector<std::string> PreferredUILanguages();

// Has this process's console show the program's UTF-8 text as such and read the user's answers
// as UTF-8 (Windows' console keeps a code page of its own; a Linux terminal is UTF-8 already).
void UseUtf8Console();
// The standard output for the program's UTF-8 text: on a Windows console it is written as UTF-16,
// which every console shows whatever its code page; otherwise std::cout.
std::ostream& ConsoleOutput();

}  // namespace platform
