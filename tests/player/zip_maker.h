#pragma once
// Zip archives made by the tests: with libzip on Linux, by hand over zlib on Windows.
#include <string>
#include <vector>

namespace player_test {

struct ZipEntry {
  std::string name;
  std::string content;  // ignored for directories (names ending in "/")
  bool executable = false;
};

// The archive of entries, in their order; scratch is a directory the maker may write in.
std::vector<unsigned char> makeZip(const std::string& scratch, const std::vector<ZipEntry>& entries);

}  // namespace player_test
