#pragma once
// A zip archive held in memory, read entry by entry: what unpacking the player archive needs of
// a zip library. Linux reads it with libzip, Windows with zlib's inflate.
#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace player {

class ZipReader {
 public:
  // Reads the archive's directory; data must outlive the reader. Errors read "open archive: ...".
  static base::Result<std::unique_ptr<ZipReader>> Open(std::span<const unsigned char> data);
  virtual ~ZipReader() = default;

  struct Entry {
    std::string name;         // as stored
    bool executable = false;  // made on Unix with an execute bit
  };
  virtual size_t Count() const = 0;
  virtual base::Result<Entry> At(size_t index) = 0;
  // Writes the bytes of the entry at index to out; errors name the entry by name.
  virtual base::Status CopyTo(size_t index, platform::File& out, const std::string& name) = 0;
};

}  // namespace player
