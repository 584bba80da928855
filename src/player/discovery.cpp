/*
 * Turns the name "mpv" into the path of a program file. systemSearch collects this machine's
 * places and the two-argument resolveMPV tries them in order, so a caller can also supply places
 * of its own. Separately, extractMPV hands the build's own archive to extractArchive.
 */
#include <filesystem>

#include "platform/paths.h"
#include "platform/process.h"
#include "player/discovery.h"

namespace player {

namespace fs = std::filesystem;

MpvSearch systemSearch() {
  MpvSearch s;
  s.lookPath = [](const std::string& name) { return platform::LookPath(name); };
  if (auto exe = platform::ExecutablePath()) s.exeDir = fs::path(*exe).parent_path().string();
  s.roots = {platform::ProgramFilesDir(), platform::LocalAppDataDir()};
  return s;
}

std::string resolveMPV(const std::string& name) {
  // Tested here as well, so that an explicit name does not cost a systemSearch.
  if (name != "mpv") return name;
  return resolveMPV(name, systemSearch());
}

std::string resolveMPV(const std::string& name, const MpvSearch& search) {
  if (name != "mpv") return name;
  if (search.lookPath) {
    if (auto p = search.lookPath(name)) return *p;
  }
  const std::string file = std::string("mpv") + platform::kExecutableSuffix;
  std::vector<fs::path> candidates;
  if (!search.exeDir.empty()) {
    fs::path dir(search.exeDir);
    candidates.push_back(dir / file);
    candidates.push_back(dir / "mpv" / file);
  }
  for (const auto& root : search.roots) {
    // An empty root would make a relative path, looked up in the current directory.
    if (root.empty()) continue;
    candidates.push_back(fs::path(root) / "mpv" / file);
    candidates.push_back(fs::path(root) / "Programs" / "mpv" / file);
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    // With an error code, a candidate that cannot be examined is passed over instead of throwing.
    auto st = fs::status(c, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return c.string();
  }
  return name;
}

base::Result<bool> extractMPV(const std::string& target) { return extractArchive(playerArchive(), target); }

}  // namespace player
