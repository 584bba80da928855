// PNG without a PNG library: the rows unfiltered in stored deflate blocks. A 32 × 32 icon is 4 KiB
// either way, and every reader takes stored blocks.
#include <algorithm>
#include <array>

#include "tray/tray_icon.h"

namespace tray {
namespace {

// Covers the bytes from the given offset to the end. The table, built on the first call, holds the
// result of eight shift steps for each byte value, so the loop below takes a byte at a time.
uint32_t crc32(const std::string& bytes, size_t from) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < bytes.size(); ++i) c = table[(c ^ uint8_t(bytes[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void putBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  putBE32(out, uint32_t(data.size()));
  // Taken after the length is written, because a chunk's CRC covers its type and data but not its
  // length.
  const size_t typeAt = out.size();
  out += type;
  out += data;
  putBE32(out, crc32(out, typeAt));
}

}  // namespace

base::Result<std::string> EncodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  const size_t row = size_t(width) * 4;
  // The rows below are copied through a raw pointer, so the buffer must hold exactly width ×
  // height pixels.
  if (width <= 0 || height <= 0 || rgba.size() != row * size_t(height)) return base::Error("png: wrong pixel count");
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += char(0);  // filter: none
    raw.append(reinterpret_cast<const char*>(rgba.data()) + row * size_t(y), row);
  }
  std::string z = "\x78\x01";
  // Adler-32 of the rows with their filter bytes, not of the block headers added below.
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block's length has 16 bits, hence the 65535 limit. It is written low byte first, then
  // its complement: the icon's 32 × 129 = 4128 bytes make one block headed 01 20 10 DF EF.
  for (size_t at = 0;;) {
    const size_t n = std::min<size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    z += char(last ? 1 : 0);
    z += char(n & 0xFF);
    z += char(n >> 8);
    z += char(~n & 0xFF);
    z += char((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
    if (last) break;
  }
  putBE32(z, b << 16 | a);

  std::string ihdr;
  putBE32(ihdr, uint32_t(width));
  putBE32(ihdr, uint32_t(height));
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter choice, no interlace
  std::string out = "\x89PNG\r\n\x1a\n";
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

}  // namespace tray
