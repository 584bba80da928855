// Where the zip library is missing (the Windows build, so far), a build carries no player archive
// and an archive given is refused.
#include "player/discovery.h"

namespace player {

base::Result<bool> extractArchive(std::span<const unsigned char> zip, const std::string&) {
  if (zip.empty()) return false;
  return base::Error("player archive: this build cannot unpack zip archives");
}

}  // namespace player
