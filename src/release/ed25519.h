#pragma once
// Pure Ed25519 (RFC 8032) on the system's crypto library: OpenSSL on Linux, libgcrypt on Windows.
#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "release/release.h"

namespace release::ed25519 {

using Signature = std::array<uint8_t, 64>;

// Whether sig (64 raw bytes) signs msg under key.
bool Verify(const PublicKey& key, std::string_view msg, std::string_view sig);
base::Result<PublicKey> PublicOf(const std::array<uint8_t, 32>& privateKey);
base::Result<Signature> Sign(const std::array<uint8_t, 32>& privateKey, std::string_view msg);

}  // namespace release::ed25519
