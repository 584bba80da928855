// The player archive's bytes. A bundle build compiles this file with MIRVANE_BUNDLE_ARCHIVE set to
// the zip's path and carries the file as a read-only block.
#include "player/discovery.h"

#ifdef MIRVANE_BUNDLE_ARCHIVE
extern "C" const unsigned char mirvane_player_archive[];
extern "C" const unsigned char mirvane_player_archive_end[];
asm(".section .rodata\n"
    ".balign 16\n"
    ".global mirvane_player_archive\n"
    "mirvane_player_archive:\n"
    ".incbin \"" MIRVANE_BUNDLE_ARCHIVE
    "\"\n"
    ".global mirvane_player_archive_end\n"
    "mirvane_player_archive_end:\n"
    ".previous\n");
#endif

namespace player {

std::span<const unsigned char> playerArchive() {
#ifdef MIRVANE_BUNDLE_ARCHIVE
  return {mirvane_player_archive, size_t(mirvane_player_archive_end - mirvane_player_archive)};
#else
  return {};
#endif
}

}  // namespace player
