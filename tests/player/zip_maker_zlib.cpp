// Writes the zip format by hand: files deflated (stored when empty), directories stored, and an
// executable marked as made on Unix with its mode, as libzip writes them.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

#include "zip_maker.h"

namespace player_test {

namespace {

// Zip numbers are little-endian, so the low byte goes first; bits above the lowest 16 are dropped.
void put16(std::vector<unsigned char>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<unsigned char>& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// Negative window bits give a bare deflate stream without zlib's header and checksum, which is the
// form zip entries hold.
std::string deflateRaw(const std::string& in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the largest possible result, so a single call with Z_FINISH completes the
  // stream; the spare room is cut off afterwards.
  std::string out(deflateBound(&z, uLong(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

// Local headers and data go to out while the matching central records collect in dir, which is
// appended once the last entry is written.
std::vector<unsigned char> makeZip(const std::string&, const std::vector<ZipEntry>& entries) {
  std::vector<unsigned char> out, dir;
  for (const auto& e : entries) {
    const bool isDir = e.name.ends_with("/");
    const std::string content = isDir ? "" : e.content;
    const uint16_t method = content.empty() ? 0 : 8;
    const std::string packed = method == 8 ? deflateRaw(content) : content;
    // The checksum covers the unpacked content, not the deflated bytes.
    const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    // Taken before the local header is written, because the central record must point at that
    // header's first byte.
    const uint32_t offset = uint32_t(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x800);  // UTF-8 names
    put16(out, method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, uint32_t(packed.size()));
    put32(out, uint32_t(content.size()));
    put16(out, uint32_t(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), packed.begin(), packed.end());

    put32(dir, 0x02014b50);
    // The upper byte names the system: 3 is Unix, which makes readers take the mode from the
    // external attributes.
    put16(dir, e.executable ? (3u << 8 | 20) : 20);  // made on Unix, or on MS-DOS
    put16(dir, 20);
    put16(dir, 0x800);
    put16(dir, method);
    put32(dir, 0);
    put32(dir, crc);
    put32(dir, uint32_t(packed.size()));
    put32(dir, uint32_t(content.size()));
    put16(dir, uint32_t(e.name.size()));
    put16(dir, 0);  // extra
    put16(dir, 0);  // comment
    put16(dir, 0);  // disk
    put16(dir, 0);  // internal attributes
    // The Unix mode fills the upper 16 bits; 0x10 is the MS-DOS directory flag.
    put32(dir, e.executable ? 0100755u << 16 : (isDir ? 0x10 : 0));
    put32(dir, offset);
    dir.insert(dir.end(), e.name.begin(), e.name.end());
  }
  // Must be read before dir is appended: the end record stores where the central directory starts.
  const uint32_t dirOffset = uint32_t(out.size());
  out.insert(out.end(), dir.begin(), dir.end());
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The same count twice: entries on this disk and entries in total.
  put16(out, uint32_t(entries.size()));
  put16(out, uint32_t(entries.size()));
  put32(out, uint32_t(dir.size()));
  put32(out, dirOffset);
  put16(out, 0);
  return out;
}

}  // namespace player_test
