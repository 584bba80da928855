#pragma once
// Signed releases: the text a release signature covers, its check against the release public
// keys, and the key list a build carries.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace release {

// A 32-byte Ed25519 public key (pure Ed25519, RFC 8032).
using PublicKey = std::array<uint8_t, 32>;

// The signed bytes: "mirvane-agent-release\n<version>\n<platform>\n<sha256 in lower case>\n".
std::string Message(std::string_view version, std::string_view platform, std::string_view sha256);

// Whether sig (padded standard Base64 of 64 bytes) signs the release under one of keys, tried in
// order. Every defect is the same false.
bool Verify(const std::vector<PublicKey>& keys, std::string_view version, std::string_view platform,
            std::string_view sha256, std::string_view sig);

// A key list: fields of padded standard Base64 separated by runs of commas, spaces and line
// feeds. One bad field fails the whole list with "release: bad public key <field>".
base::Result<std::vector<PublicKey>> ParseKeys(std::string_view text);

// The keys of texts joined with ","; empty when any of them is bad.
std::vector<PublicKey> ParseReleaseKeys(const std::vector<std::string>& texts);

// Signing, for the release tool and the tests: a key pair as raw bytes, and a signature made
// with its private half.
struct KeyPair {
  std::array<uint8_t, 32> privateKey;
  PublicKey publicKey;
};
base::Result<KeyPair> GenerateKey();
// The public half of a raw private key.
base::Result<PublicKey> PublicOf(const std::array<uint8_t, 32>& privateKey);
// Base64 of the 64-byte signature of Message(version, platform, sha256).
base::Result<std::string> Sign(const std::array<uint8_t, 32>& privateKey, std::string_view version,
                               std::string_view platform, std::string_view sha256);

}  // namespace release
