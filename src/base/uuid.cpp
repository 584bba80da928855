/*
 * Makes, reads and writes 16-byte UUIDs. NewV4 fills the bytes at random and then sets the version
 * and variant bits. Parse strips a prefix or braces and decodes the hexadecimal digits, and String
 * writes the bytes back with hyphens. Both take the first pair of digits as byte 0.
 */
#include "base/uuid.h"

#include "base/crypto.h"

namespace base {

UUID UUID::NewV4() {
  UUID u;
  RandomBytes(u.bytes.data(), u.bytes.size());
  // The upper half of byte 6 becomes the version, 4: 0xab turns into 0x4b.
  u.bytes[6] = (u.bytes[6] & 0x0f) | 0x40;
  // The top two bits of byte 8 become binary 10, the variant: 0xff turns into 0xbf.
  u.bytes[8] = (u.bytes[8] & 0x3f) | 0x80;
  return u;
}

namespace {
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<UUID> UUID::Parse(std::string_view s) {
  // A text over 64 characters is left out of the message.
  auto bad = [&] { return Error("invalid UUID " + std::string(s.size() > 64 ? "" : s)); };
  std::string_view in = s;
  if (in.size() == 45) {
    std::string prefix(in.substr(0, 9));
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return bad();
    in.remove_prefix(9);
  } else if (in.size() == 38) {
    if (in.front() != '{' || in.back() != '}') return bad();
    in = in.substr(1, 36);
  }
  UUID u;
  if (in.size() == 36) {
    if (in[8] != '-' || in[13] != '-' || in[18] != '-' || in[23] != '-') return bad();
    // Where each byte's two digits start, stepping over the hyphens: byte 4 is at 9, after the
    // hyphen at 8.
    static const int pos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
      int hi = hexVal(in[pos[i]]), lo = hexVal(in[pos[i] + 1]);
      if (hi < 0 || lo < 0) return bad();
      u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return u;
  }
  if (in.size() == 32 && s.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int hi = hexVal(in[2 * i]), lo = hexVal(in[2 * i + 1]);
      if (hi < 0 || lo < 0) return bad();
      u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return u;
  }
  return bad();
}

bool UUID::IsNil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

std::string UUID::String() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[bytes[i] >> 4];
    out += hex[bytes[i] & 15];
  }
  return out;
}

}  // namespace base
