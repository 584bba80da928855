/*
 * Signs releases and checks their signatures. Sign and Verify both build the covered text with
 * Message, so the two sides agree byte for byte, and leave the curve work to ed25519. Keys and
 * signatures travel as Base64 and are decoded to raw bytes here, with their lengths checked before
 * use.
 */
#include "release/release.h"

#include <algorithm>
#include <memory>

#include "base/crypto.h"
#include "release/ed25519.h"

namespace release {

namespace {

// Changes ASCII letters only, whatever the locale, so that a hash in upper case gives the same
// signed text.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string Message(std::string_view version, std::string_view platform, std::string_view sha256) {
  std::string m = "mirvane-agent-release\n";
  m.append(version).append("\n").append(platform).append("\n").append(lower(sha256)).append("\n");
  return m;
}

// An empty key list reaches the end and gives false.
bool Verify(const std::vector<PublicKey>& keys, std::string_view version, std::string_view platform,
            std::string_view sha256, std::string_view sig) {
  auto raw = base::Base64Decode(sig);
  if (!raw || raw->size() != 64) return false;
  std::string msg = Message(version, platform, sha256);
  for (const auto& k : keys) {
    if (ed25519::Verify(k, msg, *raw)) return true;
  }
  return false;
}

base::Result<std::vector<PublicKey>> ParseKeys(std::string_view text) {
  std::vector<PublicKey> keys;
  size_t i = 0;
  auto sep = [](char c) { return c == ',' || c == ' ' || c == '\n'; };
  while (i < text.size()) {
    if (sep(text[i])) {
      ++i;
      continue;
    }
    // text[i] is no separator here, so the field has at least one character and i moves forward
    // each round.
    size_t j = i;
    while (j < text.size() && !sep(text[j])) ++j;
    std::string_view field = text.substr(i, j - i);
    auto raw = base::Base64Decode(field);
    // The length is checked before the copy below, which would otherwise run past the 32 bytes of
    // k.
    if (!raw || raw->size() != 32) return base::Error("release: bad public key " + std::string(field));
    PublicKey k{};
    std::copy(raw->begin(), raw->end(), k.begin());
    keys.push_back(k);
    i = j;
  }
  return keys;
}

std::vector<PublicKey> ParseReleaseKeys(const std::vector<std::string>& texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    // An empty text only lengthens a run of separators, which ParseKeys skips.
    if (i > 0) joined += ",";
    joined += texts[i];
  }
  auto keys = ParseKeys(joined);
  // A bad key drops the good ones as well, and the caller cannot tell this from an empty list.
  return keys ? *keys : std::vector<PublicKey>{};
}

// The private key is 32 random bytes; the public half is computed from it, never drawn separately.
base::Result<KeyPair> GenerateKey() {
  KeyPair kp{};
  base::RandomBytes(kp.privateKey.data(), kp.privateKey.size());
  auto pub = PublicOf(kp.privateKey);
  if (!pub) return pub.error();
  kp.publicKey = *pub;
  return kp;
}

base::Result<PublicKey> PublicOf(const std::array<uint8_t, 32>& raw) { return ed25519::PublicOf(raw); }

base::Result<std::string> Sign(const std::array<uint8_t, 32>& raw, std::string_view version, std::string_view platform,
                               std::string_view sha256) {
  auto sig = ed25519::Sign(raw, Message(version, platform, sha256));
  if (!sig) return sig.error();
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig->data()), sig->size()));
}

}  // namespace release
