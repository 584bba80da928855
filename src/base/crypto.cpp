/*
 * Turns bytes into hex and base64 text, and checks and parses SHA-256 digests written as text. The
 * hex written here is lowercase, the one form that the content id check accepts, so a digest from
 * Sha256Hex passes it and can be turned back into bytes.
 */
#include "base/crypto.h"

namespace base {

std::string Sha256::HexDigest() {
  auto d = Digest();
  return HexEncode(d.data(), d.size());
}

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

bool IsContentID(std::string_view s) {
  // 32 bytes at two digits each; uppercase digits are refused, so a digest has a single spelling.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<ContentDigest> DigestOf(std::string_view id) {
  if (!IsContentID(id)) return std::nullopt;
  // Relies on the check above, as it would turn other characters into wrong values without notice.
  // For example, "a7" gives 10 << 4 | 7 = 167.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  ContentDigest d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(nibble(id[2 * i]) << 4 | nibble(id[2 * i + 1]));
  return d;
}

std::string HexEncode(const uint8_t* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

namespace {
const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  size_t i = 0;
  // Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
  // then spread ones over its neighbours in v.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  // Written as i + 2 because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  // One byte left gives two characters: "M" (77) splits into 19 and 16, so "TQ", then "==" when
  // padded.
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out += alpha[v >> 18 & 63];
    out += alpha[v >> 12 & 63];
    out += alpha[v >> 6 & 63];
    if (pad) out += "=";
  }
  return out;
}
}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string Base64URLEncode(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); };
  // Reports where the incomplete last group starts: 6 characters give 4. Line breaks are not
  // skipped, and empty text decodes to an empty string.
  if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
  int val[256];
  for (int& v : val) v = -1;
  for (int k = 0; k < 64; ++k) val[static_cast<unsigned char>(kStd[k])] = k;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = text[i + k];
      // Padding may stand only in the last two places of the last group; elsewhere '=' fails the
      // table lookup below.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pads;
        continue;
      }
      // A character after padding is refused, as in "TQ=A".
      if (pads > 0 || val[c] < 0) return bad(i + k);
      v[k] = val[c];
    }
    uint32_t w = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    // The bits that padding leaves unused must be zero, so each byte string has one accepted text:
    // "TQ==" decodes to "M", but "TR==" sets a spare bit and is refused.
    if (pads == 2 && (w & 0xFFFF) != 0) return bad(i + 1);
    if (pads == 1 && (w & 0xFF) != 0) return bad(i + 2);
    out += static_cast<char>(w >> 16);
    if (pads < 2) out += static_cast<char>(w >> 8 & 0xFF);
    if (pads < 1) out += static_cast<char>(w & 0xFF);
  }
  return out;
}

}  // namespace base
