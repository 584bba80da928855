#pragma once
// Finding the mpv program, and unpacking the player archive that bundle builds carry.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace player {

// Where mpv is looked for after the search path, in order.
struct MpvSearch {
  // Finds a program on the search path.
  std::function<base::Result<std::string>(const std::string&)> lookPath;
  std::string exeDir;              // the running executable's directory; empty when unknown
  std::vector<std::string> roots;  // the program-files and local application-data directories
};

// The search of this machine: PATH, the executable's directory, ProgramFiles, LOCALAPPDATA.
MpvSearch systemSearch();

// A name other than exactly "mpv" comes back unchanged. For "mpv": the first of the search path,
// then next to the executable ("mpv", "mpv/mpv"), then under each root ("mpv/mpv",
// "Programs/mpv/mpv") that exists and is not a directory; "mpv" itself when none is found. The
// file's name takes the system's suffix (".exe" on Windows), the folders' names do not.
std::string resolveMPV(const std::string& name);
std::string resolveMPV(const std::string& name, const MpvSearch& search);

// The player archive of this build; empty unless it was built with the bundle option.
std::span<const unsigned char> playerArchive();

// Unpacks the player archive into target, which is deleted first. Returns whether an archive
// was present.
base::Result<bool> extractMPV(const std::string& target);
// Unpacks the zip archive in zip into target (deleted first); an empty zip is "not present".
base::Result<bool> extractArchive(std::span<const unsigned char> zip, const std::string& target);

}  // namespace player
