#pragma once
// Small cryptographic helpers: SHA-256, random bytes, constant-time compare, Base64.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

void RandomBytes(uint8_t* out, size_t n);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // Lower-case hexadecimal digest; the object must not be updated afterwards.
  std::string HexDigest();
  std::array<uint8_t, 32> Digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256Hex(std::string_view data);
// True for exactly 64 lower-case hexadecimal characters (a content ID).
bool IsContentID(std::string_view s);
// A content ID as its 32 bytes.
using ContentDigest = std::array<uint8_t, 32>;
// The digest a content ID names; nothing when it is not one.
std::optional<ContentDigest> DigestOf(std::string_view id);
std::string HexEncode(const uint8_t* data, size_t n);

// Base64 with padding; decoding is strict: padding required, no white space, no stray bits.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (as used for tokens).
std::string Base64URLEncode(std::string_view data);

}  // namespace base
